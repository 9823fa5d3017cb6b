// Named operator accounts: a role each, passwords kept only as salted
// PBKDF2-HMAC-SHA-256 keys in "operators.json".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace auth {

// A role is a text; only these three are valid, ranked in this order.
using Role = std::string;
inline constexpr std::string_view kViewer = "viewer";
inline constexpr std::string_view kOperator = "operator";
inline constexpr std::string_view kAdmin = "admin";

// One of the three roles (case matters: "Admin" is not one).
bool Valid(std::string_view role);
// viewer 1, operator 2, admin 3, anything else 0.
int rank(std::string_view role);
// role ranks at least as high as required.
bool Allows(std::string_view role, std::string_view required);

// Iterations for new hashes; verification uses the count stored with each.
inline constexpr std::int64_t kIterations = 210'000;
// Stored counts above this are refused rather than run: a login must not
// stall on a file that asks for hours of hashing.
inline constexpr std::int64_t kMaxIterations = 5'000'000;
inline constexpr std::size_t kSaltBytes = 16;
inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kMinPasswordBytes = 8;

struct User {
  std::string name;
  std::string role;
  std::string salt;  // hex
  std::string hash;  // hex
  std::int64_t iter = 0;
  base::UtcTime created_at;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("name", &User::name), base::jsonField("role", &User::role),
                      base::jsonField("salt", &User::salt), base::jsonField("hash", &User::hash),
                      base::jsonField("iter", &User::iter),
                      base::jsonField("created_at", &User::created_at)};
  }
};

// What a listing shows of an account.
struct Info {
  std::string name;
  std::string role;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("name", &Info::name), base::jsonField("role", &Info::role)};
  }
  friend bool operator==(const Info&, const Info&) = default;
};

// PBKDF2-HMAC-SHA-256 of password over the raw salt bytes, kKeyBytes long.
base::Result<std::string> derive(std::string_view password, std::string_view salt,
                                 std::int64_t iter);
// Derivations run by this process so far: what brute force costs the server.
std::uint64_t derivations();

class Store {
 public:
  // A missing file is an empty store (nothing is written until a change);
  // an empty file or one without "users" too. Other read errors and invalid
  // JSON are returned.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  // Creates or replaces the account. The file is rewritten; if that fails the
  // change stays in memory and the write error is returned.
  base::Result<void> Add(std::string_view name, std::string_view password, std::string_view role);
  base::Result<void> Remove(std::string_view name);
  // Every account, in no promised order.
  std::vector<Info> List() const;
  std::size_t Count() const;
  // The account's role when password is right; nothing otherwise.
  std::optional<Role> Verify(std::string_view name, std::string_view password) const;

  // Reads the file again when another process (the `user` command) replaced
  // it since it was read or written here; true when it did. On a read or
  // parse error the accounts stay as they were and the error is returned.
  base::Result<bool> reloadIfChanged();

  const std::string& path() const { return path_; }

 private:
  // What identifies one version of the file on disk.
  struct Stamp {
    bool exists = false;
    unsigned long long inode = 0, size = 0;
    long long mtimeNs = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  static Stamp stampOf(const std::string& path);
  using Users = std::map<std::string, User, std::less<>>;
  static base::Result<Users> load(const std::string& path);

  explicit Store(std::string path) : path_(std::move(path)) {}
  base::Result<void> flushLocked() const;

  mutable std::mutex mu_;
  std::string path_;
  Users users_;
  mutable Stamp stamp_;
};

}  // namespace auth
