// The device password: a salted PBKDF2-HMAC-SHA-256 key in "unattended.json"
// in the agent's state directory. A caller who knows it is let in without the
// on-screen question.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.hpp"
#include "base/json.hpp"

namespace consent {

// Iterations for new passwords; verification uses the count stored in the file.
inline constexpr std::int64_t kUnattendedIterations = 210'000;
inline constexpr std::size_t kUnattendedSaltBytes = 16;
inline constexpr std::size_t kUnattendedKeyBytes = 32;
// The file is a few lines; anything larger was not written by us.
inline constexpr std::size_t kMaxUnattendedFileBytes = 64 * 1024;

// True only when the file says access is enabled and password derives to the
// stored key. Reads the file at every call, so changes apply at once.
bool VerifyUnattended(const std::string& path, std::string_view password);
base::Result<void> SetUnattended(const std::string& path, std::string_view password);
base::Result<void> DisableUnattended(const std::string& path);
// The file was read and decoded and access is enabled.
bool UnattendedEnabled(const std::string& path);

// The file's content; disabled is enabled false, empty salt and hash, iter 0.
struct unattendedFile {
  bool enabled = false;
  std::string salt;  // hex
  std::string hash;  // hex
  std::int64_t iter = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("enabled", &unattendedFile::enabled),
                      base::jsonField("salt", &unattendedFile::salt),
                      base::jsonField("hash", &unattendedFile::hash),
                      base::jsonField("iter", &unattendedFile::iter)};
  }
};

base::Result<unattendedFile> loadUnattended(const std::string& path);
// Creates the directory chain (0700) and replaces the file (0600).
base::Result<void> writeUnattended(const std::string& path, const unattendedFile& f);
// kUnattendedKeyBytes of PBKDF2-HMAC-SHA-256 over the raw salt bytes; counts
// that are not positive or absurdly large are refused, not run.
base::Result<std::string> derive(std::string_view password, std::string_view salt, std::int64_t iter);

}  // namespace consent
