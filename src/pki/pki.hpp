// The system's own small PKI: a private CA, the server certificate, agent
// certificates signed from their requests, fingerprints and random tokens.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct X509_req_st X509_REQ;
typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace pki {

struct X509Free {
  void operator()(X509* p) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
struct ReqFree {
  void operator()(X509_REQ* p) const;
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;

inline constexpr std::string_view kCACertFile = "ca.crt";
inline constexpr std::string_view kCAKeyFile = "ca.key";
inline constexpr std::string_view kServerCertFile = "server.crt";
inline constexpr std::string_view kServerKeyFile = "server.key";

struct PemPair {
  std::string certPEM;
  std::string keyPEM;
};

class CA {
 public:
  CertPtr Cert;
  KeyPtr Key;
  std::string CertPEM;  // "ca.crt" as stored, sent to agents as "ca_pem"

  // The server pair in dir, made and written when either file is missing.
  base::Result<PemPair> LoadOrCreateServerCert(const std::string& dir,
                                               const std::vector<std::string>& hosts) const;
  // An agent certificate for deviceID carrying only the request's public key.
  base::Result<std::string> SignCSR(std::string_view csrPEM, std::string_view deviceID) const;
  // The same for a request ParseCSR has already read and checked.
  base::Result<std::string> SignRequest(X509_REQ* req, std::string_view deviceID) const;
};

base::Result<CA> LoadOrCreateCA(const std::string& dir);

// The request in the first PEM block, with its self-signature checked.
base::Result<ReqPtr> ParseCSR(std::string_view pem);

// A new key and a request for commonName signed with it.
struct NewRequest {
  std::string keyPEM;
  std::string csrPEM;
};
base::Result<NewRequest> NewCSR(std::string_view commonName);

// SHA-256 of the first PEM block's bytes as 32 upper-case hex pairs joined by
// ':'; empty when there is no PEM block.
std::string Fingerprint(std::string_view pem);
std::string FingerprintDER(std::span<const std::uint8_t> der);

// n random bytes as 2n lower-case hex characters.
base::Result<std::string> RandToken(std::size_t n);

// The first PEM block of text: its type and decoded bytes.
struct PemBlock {
  std::string type;
  std::string bytes;
};
base::Result<PemBlock> firstPemBlock(std::string_view text);

// PEM text of a key in the SEC 1 "EC PRIVATE KEY" form.
base::Result<std::string> marshalKey(EVP_PKEY* key);
// A new ECDSA P-256 key.
base::Result<KeyPtr> generateKey();
// A running SHA-256 over bytes as they pass (file transfers).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // The lower-case hex digest; ends the computation.
  std::string hex();

 private:
  EVP_MD_CTX* ctx_;
};

// Whether two hex digests are equal, ignoring letter case.
bool sameDigest(std::string_view a, std::string_view b);

// The OpenSSL error queue as one message, emptied.
base::Error opensslError(std::string_view what);

}  // namespace pki
