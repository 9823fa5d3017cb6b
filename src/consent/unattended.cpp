#include "consent/unattended.hpp"

#include <openssl/crypto.h>

#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "pki/pki.hpp"

namespace consent {

base::Result<std::string> derive(std::string_view password, std::string_view salt, std::int64_t iter) {
  // The accounts' derivation also bounds the count, so a tampered file cannot
  // keep a verification busy for hours.
  return auth::derive(password, salt, iter);
}

base::Result<unattendedFile> loadUnattended(const std::string& path) {
  auto text = base::readFileBounded(path, kMaxUnattendedFileBytes);
  if (!text) return base::fail(std::move(text.error()));
  return base::decodeJson<unattendedFile>(*text);
}

base::Result<void> writeUnattended(const std::string& path, const unattendedFile& f) {
  if (auto r = base::makeDirs(base::dirOf(path), 0700); !r) return r;
  // Replaced whole, so a crash never leaves a half-written password file.
  return base::writeFileAtomic(path, base::encodeJsonIndented(f), 0600);
}

base::Result<void> SetUnattended(const std::string& path, std::string_view password) {
  if (password.empty()) return base::failf("password vuota");
  auto saltHex = pki::RandToken(kUnattendedSaltBytes);
  if (!saltHex) return base::fail(std::move(saltHex.error()));
  auto salt = base::hexDecode(*saltHex);
  if (!salt) return base::fail(std::move(salt.error()));
  auto key = derive(password, *salt, kUnattendedIterations);
  if (!key) return base::fail(std::move(key.error()));
  return writeUnattended(path, unattendedFile{true, *saltHex, base::hexEncode(*key), kUnattendedIterations});
}

base::Result<void> DisableUnattended(const std::string& path) { return writeUnattended(path, unattendedFile{}); }

bool UnattendedEnabled(const std::string& path) {
  auto f = loadUnattended(path);
  return f && f->enabled;
}

bool VerifyUnattended(const std::string& path, std::string_view password) {
  if (password.empty()) return false;
  auto f = loadUnattended(path);
  if (!f || !f->enabled) return false;
  auto salt = base::hexDecode(f->salt);
  auto want = base::hexDecode(f->hash);
  if (!salt || !want) return false;
  auto got = derive(password, *salt, f->iter);
  if (!got) return false;
  return got->size() == want->size() && CRYPTO_memcmp(got->data(), want->data(), got->size()) == 0;
}

}  // namespace consent
