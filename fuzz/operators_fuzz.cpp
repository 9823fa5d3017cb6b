// "operators.json" as the server opens it, and as it reloads it after another
// process replaced it. Opening and reloading must agree with decoding the file;
// a reload that fails keeps the accounts as they were. Passwords are checked
// against a derivation done here, for accounts with cheap iteration counts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

// The file's layout as the store reads it.
struct OperatorsFile {
  std::map<std::string, auth::User, std::less<>> users;

  static constexpr auto jsonFields() { return std::tuple{base::jsonField("users", &OperatorsFile::users)}; }
};

constexpr std::string_view kPassword = "fuzz-password";
// Keeps each input fast: derivations dominate the run time otherwise.
constexpr std::int64_t kMaxCheapIterations = 100;
// One account with kPassword at 7 iterations.
constexpr std::string_view kBaseFile = R"({"users":{"ada":{"name":"ada","role":"admin",)"
                                       R"("salt":"000102030405060708090a0b0c0d0e0f",)"
                                       R"("hash":"4a6c8687d05b277443e5d0a933692427cc1bff85e8cb2b36fa02a28c52566be4",)"
                                       R"("iter":7,"created_at":"2026-01-01T00:00:00Z"}}})";

std::string* dir = nullptr;

using Listing = std::vector<std::pair<std::string, std::string>>;

Listing listing(const auth::Store& s) {
  Listing out;
  for (auto& i : s.List()) out.emplace_back(i.name, i.role);
  std::sort(out.begin(), out.end());
  return out;
}

Listing listing(const OperatorsFile& f) {
  Listing out;
  for (const auto& [name, u] : f.users) out.emplace_back(name, u.role);
  return out;  // the map is already in order
}

// The role Verify must give for kPassword, worked out here.
std::optional<std::string> expectedRole(const auth::User& u) {
  auto salt = base::hexDecode(u.salt);
  auto want = base::hexDecode(u.hash);
  if (!salt || !want || u.iter <= 0) return std::nullopt;
  unsigned char key[auth::kKeyBytes];
  if (PKCS5_PBKDF2_HMAC(kPassword.data(), static_cast<int>(kPassword.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()), static_cast<int>(salt->size()),
                        static_cast<int>(u.iter), EVP_sha256(), sizeof key, key) != 1)
    failure("pbkdf2");
  if (want->size() != sizeof key || CRYPTO_memcmp(want->data(), key, sizeof key) != 0) return std::nullopt;
  return u.role;
}

void checkAccounts(const auth::Store& s, const OperatorsFile& f, bool passwords) {
  if (listing(s) != listing(f)) failure("accounts differ from the file");
  if (s.Count() != f.users.size()) failure("count differs from the file");
  if (!passwords) return;
  int checked = 0;
  for (const auto& [name, u] : f.users) {
    if (u.iter > kMaxCheapIterations) continue;
    if (++checked > 4) break;
    if (s.Verify(name, kPassword) != expectedRole(u)) failure("password check wrong for", name);
  }
  if (s.Verify("no such account", kPassword)) failure("unknown account verified");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dir = new std::string(fuzzsupport::scratchDir("operators"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  const std::string path = base::joinPath(*dir, "operators.json");
  const std::string next = path + ".next";

  OperatorsFile before;
  if (!base::decodeJsonInto(kBaseFile, before)) failure("base file does not decode");
  OperatorsFile want;
  bool decodes = in.empty() || base::decodeJsonInto(in, want).has_value();

  // A running server whose file another process replaces with the input.
  if (auto w = base::writeFile(path, kBaseFile, 0600); !w) failure("write:", w.error().message());
  auto running = auth::Store::Open(path);
  if (!running) failure("base file does not open:", running.error().message());
  if (auto w = base::writeFile(next, in, 0600); !w) failure("write:", w.error().message());
  std::error_code ec;
  std::filesystem::rename(next, path, ec);
  if (ec) failure("rename:", ec.message());
  auto reloaded = (*running)->reloadIfChanged();
  if (reloaded.has_value() != decodes) failure(decodes ? "reload refused a decodable file" : "reload took an undecodable file");
  if (reloaded && !*reloaded) failure("replaced file not seen as changed");
  checkAccounts(**running, decodes ? want : before, false);

  // The same file opened afresh.
  auto opened = auth::Store::Open(path);
  if (opened.has_value() != decodes) failure(decodes ? "decodable file refused" : "undecodable file opened");
  if (!opened) {
    if (opened.error().message().empty()) failure("error without a message");
    auto kept = base::readFile(path);
    if (!kept || *kept != in) failure("a refused file was changed");
    return 0;
  }
  checkAccounts(**opened, want, true);
  return 0;
}
