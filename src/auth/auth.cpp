/*
 * Keeps named operator accounts in a map guarded by one mutex and mirrors them to a JSON file.
 * Each account carries its own salt, derived key and iteration count. Open stamps the file, then
 * loads it; reloadIfChanged re-reads the file only when a fresh stamp (inode, size, mtime) differs
 * from the kept one. Add and Remove change the map under the lock, then flushLocked rewrites the
 * file and restamps it. Verify copies the account out under the lock and runs the costly
 * derivation outside it.
 */
#include "auth/auth.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/encoding.hpp"
#include "base/files.hpp"

namespace auth {

namespace {

// The whole of "operators.json".
struct File {
  // Keyed by name; std::less<> lets find take a string_view without building a string, as Remove
  // and Verify do.
  std::map<std::string, User, std::less<>> users;

  static constexpr auto jsonFields() { return std::tuple{base::jsonField("users", &File::users)}; }
};

// The file is read whole; far beyond any real list of operators.
constexpr std::size_t kMaxFileBytes = 32u << 20;

// A plain tally with no ordering against other data, hence relaxed operations.
std::atomic<std::uint64_t> derivationCount{0};

}  // namespace

// Relies on rank giving 0 to every text that is not exactly one of the three roles.
bool Valid(std::string_view role) { return rank(role) > 0; }

int rank(std::string_view role) {
  if (role == kViewer) return 1;
  if (role == kOperator) return 2;
  if (role == kAdmin) return 3;
  return 0;
}

// Example: operator (2) against viewer (1) is allowed. A required role that is not one of the
// three ranks 0, so any role meets it.
bool Allows(std::string_view role, std::string_view required) {
  return rank(role) >= rank(required);
}

base::Result<std::string> derive(std::string_view password, std::string_view salt,
                                 std::int64_t iter) {
  // The bound also keeps the count within the int that PKCS5_PBKDF2_HMAC takes.
  if (iter <= 0 || iter > kMaxIterations)
    return base::failf("iteration count {} out of range", iter);
  // Counted before OpenSSL runs, so a derivation that then fails still counts.
  derivationCount.fetch_add(1, std::memory_order_relaxed);
  std::string key(kKeyBytes, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iter), EVP_sha256(),
                        static_cast<int>(key.size()),
                        reinterpret_cast<unsigned char*>(key.data())) != 1)
    return base::failf("pbkdf2 failed");
  return key;
}

std::uint64_t derivations() { return derivationCount.load(std::memory_order_relaxed); }

// A file that cannot be stat'ed gives the default stamp, so two checks of a missing file compare
// equal. Example: 1000 s and 5 ns give mtimeNs 1000000000005.
Store::Stamp Store::stampOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
          static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A missing file and an empty file both give an empty map; content over kMaxFileBytes is left to
// readFileBounded.
base::Result<Store::Users> Store::load(const std::string& path) {
  auto data = base::readFileBounded(path, kMaxFileBytes);
  if (!data) {
    if (data.error().kind() == base::ErrorKind::NotExist) return Users{};
    return base::fail(std::move(data.error()));
  }
  if (data->empty()) return Users{};
  File f;
  if (auto r = base::decodeJsonInto(*data, f); !r) return base::fail(std::move(r.error()));
  return std::move(f.users);
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Store> s(new Store(path));
  // Stamped before reading: a replacement in between is seen by the next check.
  s->stamp_ = stampOf(path);
  auto users = load(path);
  if (!users) return base::fail(std::move(users.error()));
  s->users_ = std::move(*users);
  return s;
}

base::Result<bool> Store::reloadIfChanged() {
  // Stat and load run outside the lock so logins are not held up by file reads; stamp_ is compared
  // under the lock because flushLocked writes it.
  Stamp now = stampOf(path_);
  {
    std::lock_guard lock(mu_);
    if (now == stamp_) return false;
  }
  auto users = load(path_);
  if (!users) return base::fail(std::move(users.error()));
  // On a load error neither users_ nor stamp_ changed, so the next call tries again.
  std::lock_guard lock(mu_);
  users_ = std::move(*users);
  // The stamp taken before reading is kept, so a replacement made during the read differs from it
  // and is loaded next time.
  stamp_ = now;
  return true;
}

base::Result<void> Store::Add(std::string_view name, std::string_view password,
                              std::string_view role) {
  // All checks run before the costly salt and derivation; the length is counted in bytes.
  if (name.empty()) return base::failf("nome utente vuoto");
  if (password.size() < kMinPasswordBytes)
    return base::failf("password troppo corta (min 8 caratteri)");
  if (!Valid(role)) return base::failf("ruolo non valido (viewer|operator|admin)");

  // The expensive part runs before the lock so logins are not held up.
  std::string salt(kSaltBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
    return base::failf("rand: cannot draw salt");
  auto key = derive(password, salt, kIterations);
  if (!key) return base::fail(std::move(key.error()));

  // The count is stored with the account, so Verify keeps working if kIterations changes.
  User u{std::string(name),     std::string(role), base::hexEncode(salt),
         base::hexEncode(*key), kIterations,       base::UtcTime{std::chrono::system_clock::now()}};
  std::lock_guard lock(mu_);
  // An existing account of that name is replaced whole, salt and key included.
  users_.insert_or_assign(std::string(name), std::move(u));
  return flushLocked();
}

base::Result<void> Store::Remove(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = users_.find(name);
  // An unknown name is an error and nothing is written.
  if (it == users_.end()) return base::failf("utente inesistente");
  users_.erase(it);
  return flushLocked();
}

std::vector<Info> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Info> out;
  out.reserve(users_.size());
  // The key is what logins and removal go by, so it is the name shown.
  for (const auto& [name, u] : users_) out.push_back(Info{name, u.role});
  return out;
}

std::size_t Store::Count() const {
  std::lock_guard lock(mu_);
  return users_.size();
}

std::optional<Role> Store::Verify(std::string_view name, std::string_view password) const {
  // Copied under the lock so the derivation runs without holding mu_. An unknown name returns at
  // once without deriving.
  User u;
  {
    std::lock_guard lock(mu_);
    auto it = users_.find(name);
    if (it == users_.end()) return std::nullopt;
    u = it->second;
  }
  auto salt = base::hexDecode(u.salt);
  auto want = base::hexDecode(u.hash);
  // Hex that does not decode in the file refuses the login.
  if (!salt || !want) return std::nullopt;
  // derive refuses counts that are zero, negative or absurdly large.
  auto got = derive(password, *salt, u.iter);
  if (!got) return std::nullopt;
  // The size check comes first because CRYPTO_memcmp compares a fixed length; the comparison time
  // does not depend on where bytes differ.
  if (got->size() != want->size() || CRYPTO_memcmp(got->data(), want->data(), got->size()) != 0)
    return std::nullopt;
  return u.role;
}

// Caller must hold mu_. It is const but writes stamp_, which is mutable. The directory is made
// 0700 and the file 0600.
base::Result<void> Store::flushLocked() const {
  if (auto r = base::makeDirs(base::dirOf(path_), 0700); !r) return r;
  File f;
  f.users = users_;
  auto r = base::writeFileAtomic(path_, base::encodeJsonIndented(f), 0600);
  // Our own write is not a change made by someone else.
  if (r) stamp_ = stampOf(path_);
  return r;
}

}  // namespace auth
