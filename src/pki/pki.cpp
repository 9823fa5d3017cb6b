/*
 * Runs a small private PKI on OpenSSL. LoadOrCreateCA reads or makes a self-signed P-256 CA stored
 * as PEM files, and the returned CA then issues the server certificate and agent certificates.
 * buildCert is the single builder, and its profile chooses validity and extensions. The file also
 * provides certificate requests, SHA-256 fingerprints, random tokens, a streaming digest and
 * conversion of the OpenSSL error queue into one error.
 */
#include "pki/pki.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace pki {

// These deleters are defined out of line so the header can name CertPtr, KeyPtr and ReqPtr without
// including OpenSSL.
void X509Free::operator()(X509* p) const { X509_free(p); }
void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
void ReqFree::operator()(X509_REQ* p) const { X509_REQ_free(p); }

namespace {

using base::Result;

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

constexpr int kCADays = 3650;
constexpr int kLeafDays = 730;
constexpr long kBackdateSeconds = 5 * 60;

std::string bioText(BIO* b) {
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer, so the bytes are copied into the string before
  // the caller's BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<std::string> certPEM(X509* cert) {
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1) return base::fail(opensslError("encode certificate"));
  return bioText(b.get());
}

Result<void> serial(X509* cert) {
  // BN_bin2bn reads the 16 bytes as an unsigned big-endian number, so the serial is a non-negative
  // value of up to 128 bits.
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return base::fail(opensslError("rand"));
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(raw, sizeof raw, nullptr), BN_free);
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    return base::fail(opensslError("serial"));
  return {};
}

// Subject entries in the order O, CN. UTF8String avoids the length limits
// OpenSSL's string table would put on long host names.
bool setName(X509_NAME* name, std::string_view org, std::string_view cn) {
  // Position -1 appends each entry and set 0 gives it its own RDN, so the subject comes out as O,
  // then CN.
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                      reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  return add(NID_organizationName, org) && add(NID_commonName, cn);
}

bool addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Both issuer and subject are set so that "hash" and "keyid:always" can compute key identifiers.
  // For the CA, the signer is the certificate itself.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Host names become DNS names and addresses IP names; built as values, not as
// a configuration string, so no host text can add names of its own.
bool addSubjectAltNames(X509* cert, const std::vector<std::string>& hosts) {
  // The stack owns every GENERAL_NAME pushed onto it, so the single free below releases them all,
  // including after an early break.
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return false;
  bool ok = true;
  for (const auto& h : hosts) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn) {
      ok = false;
      break;
    }
    unsigned char addr[16];
    int len = 0;
    if (inet_pton(AF_INET, h.c_str(), addr) == 1) len = 4;
    else if (inet_pton(AF_INET6, h.c_str(), addr) == 1) len = 16;
    ASN1_STRING* s = len ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    if (!s || !ASN1_STRING_set(s, len ? addr : reinterpret_cast<const unsigned char*>(h.data()),
                               len ? len : static_cast<int>(h.size()))) {
      // s is freed here only because it has not yet been handed to gn.
      ASN1_STRING_free(s);
      GENERAL_NAME_free(gn);
      ok = false;
      break;
    }
    // set0 gives s to gn, which frees it from then on.
    GENERAL_NAME_set0_value(gn, len ? GEN_IPADD : GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gn);
  }
  // With no hosts, no SAN extension is added and ok stays true. The call encodes its own copy, so
  // names is still freed here.
  if (ok && sk_GENERAL_NAME_num(names) > 0)
    ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

enum class Profile { CA, Server, Agent };

Result<CertPtr> buildCert(Profile profile, std::string_view org, std::string_view cn, EVP_PKEY* pub,
                          X509* issuer, EVP_PKEY* issuerKey, const std::vector<std::string>& hosts = {}) {
  CertPtr cert(X509_new());
  // Version value 2 means X.509 v3, the version that can carry extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return base::fail(opensslError("new certificate"));
  if (auto r = serial(cert.get()); !r) return base::fail(r.error());
  int days = profile == Profile::CA ? kCADays : kLeafDays;
  // notBefore is set five minutes in the past, and notAfter is 3650 days ahead for the CA and 730
  // for leaves, counted from now.
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), days, 0, nullptr) ||
      !setName(X509_get_subject_name(cert.get()), org, cn) || X509_set_pubkey(cert.get(), pub) != 1)
    return base::fail(opensslError("build certificate"));
  // With no issuer the certificate is self-signed: its issuer name is its own subject, and
  // issuerKey must be the same key as pub.
  X509* signer = issuer ? issuer : cert.get();
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1)
    return base::fail(opensslError("build certificate"));

  bool ok = true;
  switch (profile) {
    case Profile::CA:
      ok = addExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
           addExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
           addExt(cert.get(), signer, NID_subject_key_identifier, "hash");
      break;
    case Profile::Server:
      ok = addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           addExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
           addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
           addSubjectAltNames(cert.get(), hosts);
      break;
    case Profile::Agent:
      ok = addExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
           addExt(cert.get(), signer, NID_ext_key_usage, "clientAuth") &&
           addExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
      break;
  }
  if (!ok) return base::fail(opensslError("certificate extensions"));
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return base::fail(opensslError("sign certificate"));
  return cert;
}

Result<CertPtr> parseCertDER(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  CertPtr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::fail(opensslError("x509"));
  return cert;
}

Result<KeyPtr> parseKeyDER(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Only EC keys are accepted, the kind generateKey makes.
  KeyPtr key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key) return base::fail(opensslError("x509"));
  return key;
}

Result<void> writeFile(const std::string& dir, std::string_view name, std::string_view data, unsigned mode) {
  // The directory is created with mode 0700 when it is missing.
  if (auto r = base::makeDirs(dir, 0700); !r) return r;
  return base::writeFileAtomic(base::joinPath(dir, name), data, mode);
}

Result<CA> createCA(const std::string& dir) {
  auto key = generateKey();
  if (!key) return base::fail(key.error());
  auto cert = buildCert(Profile::CA, "Velmora", "Velmora Root CA", key->get(), nullptr, key->get());
  if (!cert) return base::fail(cert.error());
  auto pem = certPEM(cert->get());
  if (!pem) return base::fail(pem.error());
  auto keyPEM = marshalKey(key->get());
  if (!keyPEM) return base::fail(keyPEM.error());
  // The key goes first: a certificate on disk without its key would stop
  // every later start, while a lone key is simply replaced.
  if (auto r = writeFile(dir, kCAKeyFile, *keyPEM, 0600); !r) return base::fail(r.error());
  if (auto r = writeFile(dir, kCACertFile, *pem, 0644); !r) return base::fail(r.error());
  // CertPEM holds the PEM text just written, so it matches ca.crt byte for byte.
  CA ca;
  ca.Cert = std::move(*cert);
  ca.Key = std::move(*key);
  ca.CertPEM = std::move(*pem);
  return ca;
}

}  // namespace

// The context is created and initialised once. update feeds it, and hex finalises it.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // Only memory exhaustion makes these fail; a digest cannot go on without them.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1) std::abort();
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  // SHA-256 fills 32 of the md bytes, which become 64 hex characters.
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) std::abort();
  return base::hexEncode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool sameDigest(std::string_view a, std::string_view b) {
  // Only case is ignored. "AB12" equals "ab12", but digests of different length never match.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

base::Error opensslError(std::string_view what) {
  std::string reason;
  // The whole queue is drained so stale entries do not attach to a later failure, and only the
  // first entry becomes the reason.
  while (unsigned long e = ERR_get_error()) {
    if (!reason.empty()) continue;  // the first error is the cause; drain the rest
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    const char* r = ERR_reason_error_string(e);
    // The short reason text is preferred, with the full formatted string as the fallback when
    // OpenSSL has none.
    reason = r ? r : buf;
  }
  if (reason.empty()) return base::Error(std::string(what));
  return base::Error(fmt::format("{}: {}", what, reason));
}

Result<PemBlock> firstPemBlock(std::string_view text) {
  BioPtr b(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!b || PEM_read_bio(b.get(), &name, &header, &data, &len) != 1) {
    // The queue is cleared so this failure does not show up in a later opensslError message.
    ERR_clear_error();
    return base::failf("no PEM block");
  }
  // name is the PEM label, such as "CERTIFICATE" or "CERTIFICATE REQUEST". The header is read but
  // discarded.
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

Result<KeyPtr> generateKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return base::fail(opensslError("generate key"));
  return key;
}

Result<std::string> marshalKey(EVP_PKEY* key) {
  BioPtr b(BIO_new(BIO_s_mem()));
  // The key is written unencrypted, with no cipher or passphrase.
  if (!b || PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::fail(opensslError("encode key"));
  return bioText(b.get());
}

Result<CA> LoadOrCreateCA(const std::string& dir) {
  auto certText = base::readFile(base::joinPath(dir, kCACertFile));
  // A missing ca.crt makes a new CA, which overwrites any ca.key present. A present certificate
  // with an unreadable key is an error, not a reason to regenerate.
  if (!certText) return createCA(dir);
  auto keyText = base::readFile(base::joinPath(dir, kCAKeyFile));
  if (!keyText) return base::fail(base::wrap(keyText.error(), "read ca key"));
  auto certBlock = firstPemBlock(*certText);
  auto keyBlock = firstPemBlock(*keyText);
  // Only the first block of each file is used.
  if (!certBlock || !keyBlock) return base::failf("malformed CA PEM in {}", dir);
  auto cert = parseCertDER(certBlock->bytes);
  if (!cert) return base::fail(base::wrap(cert.error(), "parse ca cert"));
  auto key = parseKeyDER(keyBlock->bytes);
  if (!key) return base::fail(base::wrap(key.error(), "parse ca key"));
  CA ca;
  ca.Cert = std::move(*cert);
  ca.Key = std::move(*key);
  // The stored text is kept as read rather than re-encoded from the parsed certificate.
  ca.CertPEM = std::move(*certText);
  return ca;
}

Result<PemPair> CA::LoadOrCreateServerCert(const std::string& dir, const std::vector<std::string>& hosts) const {
  auto cert = base::readFile(base::joinPath(dir, kServerCertFile));
  auto key = base::readFile(base::joinPath(dir, kServerKeyFile));
  // When both files are readable they are returned without parsing, and hosts is ignored. If
  // either is missing, both are made again with a new key.
  if (cert && key) return PemPair{std::move(*cert), std::move(*key)};

  auto newKey = generateKey();
  if (!newKey) return base::fail(newKey.error());
  // The signature uses this CA's Cert and Key, so both must already be loaded.
  auto x = buildCert(Profile::Server, "Velmora", "velmora-server", newKey->get(), Cert.get(), Key.get(), hosts);
  if (!x) return base::fail(x.error());
  auto pem = certPEM(x->get());
  if (!pem) return base::fail(pem.error());
  auto keyPEM = marshalKey(newKey->get());
  if (!keyPEM) return base::fail(keyPEM.error());
  if (auto r = writeFile(dir, kServerCertFile, *pem, 0644); !r) return base::fail(r.error());
  if (auto r = writeFile(dir, kServerKeyFile, *keyPEM, 0600); !r) return base::fail(r.error());
  return PemPair{std::move(*pem), std::move(*keyPEM)};
}

Result<ReqPtr> ParseCSR(std::string_view pem) {
  auto block = firstPemBlock(pem);
  // Any other first block, such as a CERTIFICATE, is rejected.
  if (!block || block->type != "CERTIFICATE REQUEST") return base::failf("expected a CERTIFICATE REQUEST PEM block");
  auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!req) return base::fail(base::wrap(opensslError("asn1"), "parse csr"));
  // The key is borrowed from req and is not freed here.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (!pub) return base::fail(base::wrap(opensslError("public key"), "parse csr"));
  // Checking the self-signature shows the requester holds the private key for the public key it
  // sent.
  if (X509_REQ_verify(req.get(), pub) != 1)
    return base::fail(base::wrap(opensslError("signature mismatch"), "csr signature invalid"));
  return req;
}

Result<std::string> CA::SignCSR(std::string_view csrPEM, std::string_view deviceID) const {
  auto req = ParseCSR(csrPEM);
  if (!req) return base::fail(req.error());
  return SignRequest(req->get(), deviceID);
}

Result<std::string> CA::SignRequest(X509_REQ* req, std::string_view deviceID) const {
  // From the request only the public key is taken. The subject is built from the fixed
  // organisation and deviceID, whatever the request itself asked for.
  auto cert =
      buildCert(Profile::Agent, "Velmora Agent", deviceID, X509_REQ_get0_pubkey(req), Cert.get(), Key.get());
  if (!cert) return base::fail(cert.error());
  return certPEM(cert->get());
}

Result<NewRequest> NewCSR(std::string_view commonName) {
  auto key = generateKey();
  if (!key) return base::fail(key.error());
  ReqPtr req(X509_REQ_new());
  // Version value 0 is v1, the only defined request version.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 ||
      !setName(X509_REQ_get_subject_name(req.get()), "Velmora Agent", commonName) ||
      X509_REQ_set_pubkey(req.get(), key->get()) != 1 || X509_REQ_sign(req.get(), key->get(), EVP_sha256()) <= 0)
    return base::fail(opensslError("make csr"));
  BioPtr b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509_REQ(b.get(), req.get()) != 1) return base::fail(opensslError("encode csr"));
  auto keyPEM = marshalKey(key->get());
  if (!keyPEM) return base::fail(keyPEM.error());
  return NewRequest{std::move(*keyPEM), bioText(b.get())};
}

std::string FingerprintDER(std::span<const std::uint8_t> der) {
  unsigned char digest[32];
  unsigned int len = 0;
  // On digest failure the result is empty, as Fingerprint's is when no PEM block is found.
  if (EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // 32 bytes give 64 hex digits plus 31 colons, so 95 characters.
  out.reserve(95);
  for (unsigned i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    // A byte 0x3F becomes "3F": the high nibble first, then the low one.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

std::string Fingerprint(std::string_view pem) {
  auto block = firstPemBlock(pem);
  if (!block) return {};
  // The first block is hashed whatever its type.
  return FingerprintDER({reinterpret_cast<const std::uint8_t*>(block->bytes.data()), block->bytes.size()});
}

Result<std::string> RandToken(std::size_t n) {
  // n = 16 yields 16 random bytes, encoded as 32 hex characters.
  std::string raw(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(n)) != 1)
    return base::fail(opensslError("rand"));
  return base::hexEncode(raw);
}

}  // namespace pki
