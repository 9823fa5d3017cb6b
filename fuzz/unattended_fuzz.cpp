// "unattended.json" as the agent reads it. Loading must agree with decoding
// the file; the password check, run only for cheap iteration counts, must
// agree with a derivation done here and never let in an empty password.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "consent/unattended.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

constexpr std::string_view kPassword = "fuzz-password";
constexpr std::int64_t kMaxCheapIterations = 1000;

std::string* path = nullptr;

bool expectedVerdict(const consent::unattendedFile& f) {
  if (!f.enabled || f.iter <= 0) return false;
  auto salt = base::hexDecode(f.salt);
  auto want = base::hexDecode(f.hash);
  if (!salt || !want) return false;
  unsigned char key[consent::kUnattendedKeyBytes];
  if (PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        static_cast<int>(f.iter), EVP_sha256(), sizeof key, key) != 1)
    failure("pbkdf2");
  return want->size() == sizeof key && CRYPTO_memcmp(want->data(), key, sizeof key) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  path = new std::string(base::joinPath(fuzzsupport::scratchDir("unattended"), "unattended.json"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  if (auto w = base::writeFile(*path, in, 0600); !w) failure("write input:", w.error().message());

  std::optional<consent::unattendedFile> want;
  if (in.size() <= consent::kMaxUnattendedFileBytes)
    if (auto d = base::decodeJson<consent::unattendedFile>(in)) want = *d;

  auto loaded = consent::loadUnattended(*path);
  if (loaded.has_value() != want.has_value()) failure(want ? "decodable file refused" : "undecodable file loaded");
  if (!loaded && loaded.error().message().empty()) failure("error without a message");
  if (consent::UnattendedEnabled(*path) != (want && want->enabled)) failure("enabled state differs from the file");
  if (consent::VerifyUnattended(*path, "")) failure("empty password let in");
  // A file that does not load stops the check before any derivation.
  if (!want) {
    if (consent::VerifyUnattended(*path, kPassword)) failure("password accepted from an unreadable file");
    return 0;
  }
  if (want->iter > kMaxCheapIterations) return 0;
  if (consent::VerifyUnattended(*path, kPassword) != expectedVerdict(*want)) failure("password check disagrees");
  return 0;
}
