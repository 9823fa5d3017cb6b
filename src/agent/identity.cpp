#include "agent/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "base/strings.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace agent {

namespace {

using base::Result;

// Identity files are small; a bound keeps a damaged one from filling memory.
constexpr size_t kMaxIdentityFileBytes = 1 << 20;
constexpr std::string_view kIdentityFiles[] = {kKeyFile, kCertFile, kCAFile};

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

BioPtr memBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string inDir(const std::string& dir, std::string_view name) { return base::joinPath(dir, name); }

// Never asks for a pass phrase: an encrypted key simply does not load.
int noPassphrase(char*, int, int, void*) { return 0; }

struct KeyPair {
  pki::CertPtr cert;
  pki::KeyPtr key;
};

// The first certificate of certPEM and the private key of keyPEM, which must
// belong together.
Result<KeyPair> parseKeyPair(std::string_view certPEM, std::string_view keyPEM) {
  KeyPair kp;
  auto cb = memBio(certPEM);
  kp.cert.reset(cb ? PEM_read_bio_X509(cb.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!kp.cert) {
    ERR_clear_error();
    return base::failf("no certificate found in certificate PEM");
  }
  auto kb = memBio(keyPEM);
  kp.key.reset(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!kp.key) return base::fail(pki::opensslError("failed to parse private key"));
  if (X509_check_private_key(kp.cert.get(), kp.key.get()) != 1) {
    ERR_clear_error();
    return base::failf("private key does not match public key");
  }
  return kp;
}

Result<std::chrono::system_clock::time_point> asnTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return base::failf("bad certificate time");
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string tempTemplate(const std::string& path) { return base::joinPath(base::dirOf(path), ".tmp-XXXXXX"); }

}  // namespace

bool enrolled(const std::string& dir) {
  return base::fileExists(inDir(dir, kCertFile)) && base::fileExists(inDir(dir, kKeyFile)) &&
         base::fileExists(inDir(dir, kCAFile));
}

std::string readDeviceID(const std::string& dir) {
  auto text = base::readFileBounded(inDir(dir, kDeviceIDFile), 4096);
  if (!text) return {};
  return std::string(base::trimSpace(*text));
}

Result<void> writeEnrollment(const std::string& dir, std::string_view keyPEM, std::string_view certPEM,
                             std::string_view caPEM, std::string_view deviceID) {
  if (auto r = base::writeFile(inDir(dir, kKeyFile), keyPEM, 0600); !r) return r;
  if (auto r = base::writeFile(inDir(dir, kCertFile), certPEM, 0644); !r) return r;
  if (auto r = base::writeFile(inDir(dir, kCAFile), caPEM, 0644); !r) return r;
  return base::writeFile(inDir(dir, kDeviceIDFile), deviceID, 0644);
}

Renewal certRenewalDue(X509* cert, std::chrono::seconds span, std::chrono::system_clock::time_point now) {
  if (cert == nullptr) return {};
  auto start = asnTime(X509_get0_notBefore(cert));
  auto end = asnTime(X509_get0_notAfter(cert));
  if (!start || !end) return {};
  auto lifetime = *end - *start;
  auto remaining = *end - now;
  std::chrono::system_clock::duration threshold = span;
  if (lifetime.count() > 0 && lifetime / 2 < threshold) threshold = lifetime / 2;
  return {remaining <= threshold, std::chrono::floor<std::chrono::seconds>(remaining)};
}

Result<void> verifyLeafAgainstCA(X509* cert, std::string_view caPEM) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return base::fail(pki::opensslError("x509 store"));
  // Every readable certificate block counts; others are skipped.
  int roots = 0;
  auto bio = memBio(caPEM);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE") {
      const unsigned char* p = data;
      pki::CertPtr c(d2i_X509(nullptr, &p, len));
      if (c && X509_STORE_add_cert(store.get(), c.get()) == 1) ++roots;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  if (roots == 0) return base::failf("CA PEM non valida");
  if (cert == nullptr) return base::failf("certificato assente");

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1)
    return base::fail(pki::opensslError("x509 verify"));
  // The given certificates are the anchors, whether self-signed or not.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) {
    int err = X509_STORE_CTX_get_error(ctx.get());
    ERR_clear_error();
    return base::failf("x509: {}", X509_verify_cert_error_string(err));
  }
  return {};
}

Result<void> persistIdentity(const std::string& dir, std::string_view keyPEM, std::string_view certPEM,
                             std::string_view proposedCAPEM) {
  if (certPEM.empty() || keyPEM.empty()) return base::failf("materiale certificato vuoto");
  if (auto kp = parseKeyPair(certPEM, keyPEM); !kp)
    return base::fail(base::wrapf(kp.error(), "coppia chiave/certificato non valida: {}", kp.error().message()));

  auto block = pki::firstPemBlock(certPEM);
  if (!block) return base::failf("certificato PEM illeggibile");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  pki::CertPtr leaf(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
  if (!leaf) {
    auto e = pki::opensslError("x509");
    return base::fail(base::wrapf(e, "certificato non parsabile: {}", e.message()));
  }

  // A missing or unreadable ca.crt counts as no CA at all.
  std::string current = base::readFileBounded(inDir(dir, kCAFile), kMaxIdentityFileBytes).value_or("");
  std::string_view trusted = current;
  std::string_view proposed = base::trimSpace(proposedCAPEM);
  if (!proposed.empty() && proposed != base::trimSpace(current)) {
    if (verifyLeafAgainstCA(leaf.get(), proposedCAPEM))
      trusted = proposedCAPEM;
    else
      base::logf("rinnovo certificato: CA proposta dal server ignorata (non valida il nuovo certificato)");
  }
  if (base::trimSpace(trusted).empty()) return base::failf("nessuna CA disponibile per validare il certificato");
  if (auto r = verifyLeafAgainstCA(leaf.get(), trusted); !r)
    return base::fail(
        base::wrapf(r.error(), "il nuovo certificato non è firmato dalla CA attendibile: {}", r.error().message()));

  backupIdentity(dir);
  if (auto r = writeFileAtomic(inDir(dir, kKeyFile), keyPEM, 0600); !r) return r;
  if (auto r = writeFileAtomic(inDir(dir, kCertFile), certPEM, 0644); !r) return r;
  if (base::trimSpace(trusted) != base::trimSpace(current)) return writeFileAtomic(inDir(dir, kCAFile), trusted, 0644);
  return {};
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, unsigned mode) {
  std::string tmpl = tempTemplate(path);
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(base::fromErrno("open", tmpl, errno));
  std::string tmp(name.data());

  auto abandon = [&](base::Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return base::fail(std::move(e));
  };
  for (std::string_view rest = bytes; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(base::fromErrno("write", tmp, errno));
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(base::fromErrno("chmod", tmp, errno));
  if (::fsync(fd) != 0) return abandon(base::fromErrno("sync", tmp, errno));
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return abandon(base::fromErrno("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(base::fromErrno("rename", path, errno));

  // The new name is durable only once the directory is on disk too.
  std::string dir = base::dirOf(path);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return base::fail(base::fromErrno("open", dir, errno));
  rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return base::fail(base::fromErrno("sync", dir, err));
  return {};
}

void backupIdentity(const std::string& dir) {
  for (auto name : kIdentityFiles) {
    auto data = base::readFileBounded(inDir(dir, name), kMaxIdentityFileBytes);
    if (data) (void)writeFileAtomic(inDir(dir, std::string(name) + ".bak"), *data, 0600);
  }
}

Result<void> restoreIdentity(const std::string& dir) {
  bool restored = false;
  for (auto name : kIdentityFiles) {
    auto data = base::readFileBounded(inDir(dir, std::string(name) + ".bak"), kMaxIdentityFileBytes);
    if (data && writeFileAtomic(inDir(dir, name), *data, 0600)) restored = true;
  }
  if (!restored) return base::failf("nessun backup identità disponibile");
  return {};
}

Result<Identity> loadIdentity(const std::string& dir) {
  auto cert = base::readFileBounded(inDir(dir, kCertFile), kMaxIdentityFileBytes);
  if (!cert) return base::fail(std::move(cert.error()));
  auto key = base::readFileBounded(inDir(dir, kKeyFile), kMaxIdentityFileBytes);
  if (!key) return base::fail(std::move(key.error()));
  auto kp = parseKeyPair(*cert, *key);
  if (!kp) return base::fail(std::move(kp.error()));
  return Identity{std::move(*cert), std::move(*key), std::move(kp->cert)};
}

}  // namespace agent
