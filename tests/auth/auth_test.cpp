/*
 * Tests the operator account store and the role rules. The store keeps accounts in a JSON file of
 * salted PBKDF2-SHA256 hashes. The tests build such files by hand with userJson and a key computed
 * here through OpenSSL, open them with Store::Open, and read records back through FileView to
 * compare with what Add and Remove wrote. They cover input checks, verification against the stored
 * salt, hash and iteration count, the exact file layout and modes, and errors on open and write.
 */
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "support/tempdir.hpp"

namespace {

using testsupport::slurp;
using testsupport::TempDir;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Key derived here straight through OpenSSL, independent of the code under test.
std::string pbkdf2Hex(const std::string& password, const std::string& saltHex, int iter) {
  // The salt is stored as hex and fed raw to PBKDF2. A 32-byte key yields the 64 hex digits the
  // file holds.
  std::string salt = *base::hexDecode(saltHex);
  unsigned char key[32];
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                              reinterpret_cast<const unsigned char*>(salt.data()),
                              static_cast<int>(salt.size()), iter, EVP_sha256(), sizeof key, key),
            1);
  return base::hexEncode(std::string_view(reinterpret_cast<char*>(key), sizeof key));
}

// 32 hex digits give 16 bytes of salt, the form the layout test expects of fresh salts.
constexpr const char* kSalt = "00112233445566778899aabbccddeeff";

// One account record as the file holds it.
std::string userJson(const std::string& name, const std::string& role, const std::string& salt,
                     const std::string& hash, const std::string& iter) {
  // iter goes in unquoted, so callers can pass raw JSON such as null or a huge number. The spacing
  // differs from the store's own layout, and Open must still accept it.
  return fmt::format(
      R"("{0}": {{"name": "{0}", "role": "{1}", "salt": "{2}", "hash": "{3}", "iter": {4}, )"
      R"("created_at": "2025-01-02T03:04:05.5Z"}})",
      name, role, salt, hash, iter);
}

// The stored record of one account, read back from the file.
struct FileView {
  // Only the users map is decoded, and any other key in the file is skipped.
  std::map<std::string, auth::User> users;
  static constexpr auto jsonFields() { return std::tuple{base::jsonField("users", &FileView::users)}; }
};
// When the file or the name is missing, the failure is recorded and a default User is returned.
auth::User storedUser(const std::string& path, const std::string& name) {
  auto f = base::decodeJson<FileView>(slurp(path));
  EXPECT_TRUE(f && f->users.contains(name)) << slurp(path);
  return f && f->users.contains(name) ? f->users.at(name) : auth::User{};
}

// Returns null after a failed expectation, so callers that go on must check the result.
std::unique_ptr<auth::Store> openOK(const std::string& path) {
  auto s = auth::Store::Open(path);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Ranks rise from viewer 1 to operator 2 to admin 3. Any other string, even one differing only in
// case or by a trailing space, is invalid with rank 0. Allows holds when the role's rank reaches
// the rank asked for.
TEST(Role, RanksAndPermission) {
  struct Case {
    std::string role;
    bool valid;
    int rank;
    bool allowsOperator;
  };
  const Case cases[] = {
      {"viewer", true, 1, false}, {"operator", true, 2, true}, {"admin", true, 3, true},
      {"Admin", false, 0, false}, {"", false, 0, false},       {"guest", false, 0, false},
      {"admin ", false, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::Valid(c.role), c.valid) << c.role;
    EXPECT_EQ(auth::rank(c.role), c.rank) << c.role;
    EXPECT_EQ(auth::Allows(c.role, "operator"), c.allowsOperator) << c.role;
  }
  EXPECT_TRUE(auth::Allows("viewer", "viewer"));
  EXPECT_FALSE(auth::Allows("viewer", "admin"));
  EXPECT_TRUE(auth::Allows("operator", "operator"));
}

// Each case breaks two rules, and the message names the earliest one: empty name, then short
// password, then role. No failed Add creates the file or an account.
TEST(Store, AddChecksInOrderAndWritesNothing) {
  TempDir dir;
  auto s = openOK(dir.file("operators.json"));
  struct Case {
    std::string name, password, role, want;
  };
  const Case cases[] = {
      {"", "1234567", "root", "nome utente vuoto"},
      {"", "longenough", "admin", "nome utente vuoto"},
      {"ann", "1234567", "root", "password troppo corta (min 8 caratteri)"},
      {"ann", "", "admin", "password troppo corta (min 8 caratteri)"},
      {"ann", "12345678", "Admin", "ruolo non valido (viewer|operator|admin)"},
      {"ann", "12345678", "", "ruolo non valido (viewer|operator|admin)"},
  };
  for (const auto& c : cases) {
    auto r = s->Add(c.name, c.password, c.role);
    ASSERT_FALSE(r) << c.name << "/" << c.password << "/" << c.role;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(s->Count(), 0u);
  EXPECT_FALSE(base::fileExists(dir.file("operators.json")));
}

// Adding an existing name replaces that account: new salt, new hash, later created_at, still one
// entry. Verify returns the role only for the current password, and nullopt for an unknown or
// empty name.
TEST(Store, AddVerifyAndReplace) {
  TempDir dir;
  std::string path = dir.file("operators.json");
  auto s = openOK(path);
  ASSERT_TRUE(s->Add("alice", "correct horse", "operator"));
  EXPECT_EQ(s->Verify("alice", "correct horse"), std::optional<auth::Role>("operator"));
  EXPECT_EQ(s->Verify("bob", "correct horse"), std::nullopt);
  EXPECT_EQ(s->Verify("", ""), std::nullopt);

  auth::User before = storedUser(path, "alice");
  // The sleep makes the replacement's created_at strictly later than the first one.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));

  ASSERT_TRUE(s->Add("alice", "battery staple", "viewer"));
  EXPECT_EQ(s->Count(), 1u);
  EXPECT_EQ(s->Verify("alice", "correct horse"), std::nullopt);
  EXPECT_EQ(s->Verify("alice", "battery staple"), std::optional<auth::Role>("viewer"));
  EXPECT_EQ(s->List(), (std::vector<auth::Info>{{"alice", "viewer"}}));

  // The replacement is what a restarted server sees.
  auto again = openOK(path);
  auth::User after = storedUser(path, "alice");
  EXPECT_EQ(after.role, "viewer");
  EXPECT_NE(after.salt, before.salt);
  EXPECT_NE(after.hash, before.hash);
  EXPECT_GT(after.created_at.t, before.created_at.t);
  EXPECT_EQ(again->List(), (std::vector<auth::Info>{{"alice", "viewer"}}));
}

// Every record holds a key computed with 1000 iterations. Only the exact stored count, a
// well-formed salt and a full 64-digit hash verify, and an upper-case hex salt is accepted. Zero,
// negative, null and huge counts are refused. In each passing case, changing one letter of the
// password fails.
TEST(Store, VerifyUsesStoredRecord) {
  const std::string good = pbkdf2Hex("s3cret-pass", kSalt, 1000);
  struct Case {
    std::string what, salt, hash, iter;
    bool ok;
  };
  const Case cases[] = {
      {"stored count 1000", kSalt, good, "1000", true},
      {"same key claimed at 1001", kSalt, good, "1001", false},
      {"upper-case hex", "00112233445566778899AABBCCDDEEFF", good, "1000", true},
      {"salt not hex", "0011zz33445566778899aabbccddeeff", good, "1000", false},
      {"salt odd length", "0011223", good, "1000", false},
      {"hash not hex", kSalt, "x" + good.substr(1), "1000", false},
      {"hash truncated", kSalt, good.substr(0, 62), "1000", false},
      {"hash empty", kSalt, "", "1000", false},
      {"iter zero", kSalt, good, "0", false},
      {"iter negative", kSalt, good, "-1000", false},
      {"iter missing", kSalt, good, "null", false},
      // Would stall the login for hours if it were run.
      {"iter huge", kSalt, good, "4000000000000", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeText(dir.file("operators.json"),
              "{\"users\": {" + userJson("carol", "admin", c.salt, c.hash, c.iter) + "}}");
    auto s = openOK(dir.file("operators.json"));
    ASSERT_TRUE(s) << c.what;
    auto got = s->Verify("carol", "s3cret-pass");
    EXPECT_EQ(got.has_value(), c.ok) << c.what;
    if (got) {
      EXPECT_EQ(*got, "admin") << c.what;
    }
    if (c.ok) {
      EXPECT_EQ(s->Verify("carol", "s3cret-pasS"), std::nullopt) << c.what;
    }
  }
}

// Removing an unknown name fails and the file keeps its inode, so it was not rewritten. Removing
// the last account writes an empty users object, indented two spaces, with no final line feed.
TEST(Store, RemoveMissingLeavesFileUntouched) {
  TempDir dir;
  std::string path = dir.file("operators.json");
  const std::string text = "{\"users\": {" + userJson("dave", "viewer", kSalt, "00", "1000") + "}}";
  writeText(path, text);
  auto s = openOK(path);
  struct stat st1 {};
  ASSERT_EQ(stat(path.c_str(), &st1), 0);

  auto r = s->Remove("erin");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "utente inesistente");
  EXPECT_EQ(slurp(path), text);
  struct stat st2 {};
  ASSERT_EQ(stat(path.c_str(), &st2), 0);
  EXPECT_EQ(st2.st_ino, st1.st_ino);  // not even rewritten with the same content
  EXPECT_EQ(s->Count(), 1u);

  ASSERT_TRUE(s->Remove("dave"));
  EXPECT_EQ(s->Count(), 0u);
  EXPECT_EQ(slurp(path), "{\n  \"users\": {}\n}");
  EXPECT_EQ(s->Remove("dave").error().message(), "utente inesistente");
}

// Open succeeds though the file's directory is missing. Names are sorted in the file, so amy
// precedes zed although it was added later.
TEST(Store, FileLayout) {
  TempDir dir;
  // The directory does not exist yet: the first write creates it.
  std::string path = dir.file("data/sub/operators.json");
  // Only data is made here; the store creates sub on its first write.
  ASSERT_EQ(mkdir(dir.file("data").c_str(), 0700), 0);
  auto s = openOK(path);
  ASSERT_EQ(s->Count(), 0u);
  ASSERT_TRUE(s->Add("zed", "zed-password", "viewer"));
  ASSERT_TRUE(s->Add("amy", "amy-password", "admin"));

  std::string text = slurp(path);
  // Values that vary are taken from the file and checked for form; the
  // layout around them must be exact: sorted names, fields in order, two
  // spaces per level, no final line feed.
  const std::regex user(
      R"re("(\w+)": \{\n      "name": "\1",\n      "role": "(\w+)",\n      "salt": "([0-9a-f]{32})",\n)re"
      R"re(      "hash": "([0-9a-f]{64})",\n      "iter": 210000,\n)re"
      R"re(      "created_at": "(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z)"\n    \})re");
  // Collects the account records in file order. Anything other than two matches means the layout
  // differs.
  std::vector<std::smatch> users;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), user); it != std::sregex_iterator();
       ++it)
    users.push_back(*it);
  ASSERT_EQ(users.size(), 2u) << text;
  EXPECT_EQ(users[0][1], "amy");
  EXPECT_EQ(users[0][2], "admin");
  EXPECT_EQ(users[1][1], "zed");
  EXPECT_EQ(users[1][2], "viewer");
  EXPECT_NE(users[0][3], users[1][3]);  // a fresh salt per account
  // Rebuilds the whole file around the two matched records. Any byte outside them, such as a final
  // line feed or extra spacing, breaks the equality.
  std::string expected = "{\n  \"users\": {\n    " + users[0].str() + ",\n    " + users[1].str() +
                         "\n  }\n}";
  EXPECT_EQ(text, expected);

  // created_at is the time of the Add: parsed back, it is not in the future and is under five
  // minutes old.
  auto created = base::parseRFC3339(users[0][5].str());
  ASSERT_TRUE(created);
  auto age = std::chrono::system_clock::now() - *created;
  EXPECT_GE(age, std::chrono::seconds(0));
  EXPECT_LT(age, std::chrono::minutes(5));
  // The stored key is PBKDF2 of the password over the stored salt.
  EXPECT_EQ(users[0][4].str(), pbkdf2Hex("amy-password", users[0][3].str(), 210000));

  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(testsupport::fileMode(dir.file("data/sub")), 0700u);
  // Only the file itself is left in the directory: no temporary files.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.file("data/sub")))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// A regular file named blocker stands where the directory must go. Add fails with an error naming
// that path, yet the account stays in memory. Remove then fails on its write too, but still drops
// the account.
TEST(Store, FailedWriteKeepsChangeInMemory) {
  TempDir dir;
  std::string path = dir.file("blocker/operators.json");
  auto s = openOK(path);
  // A regular file where the directory should be makes every write fail.
  writeText(dir.file("blocker"), "");
  auto r = s->Add("frank", "frank-password", "operator");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("blocker"), std::string::npos) << r.error().message();
  EXPECT_EQ(s->List(), (std::vector<auth::Info>{{"frank", "operator"}}));

  EXPECT_FALSE(s->Remove("frank"));
  EXPECT_EQ(s->Count(), 0u);
}

// A missing file, an empty file, {}, a null users value and unknown keys all open as an empty
// store. Broken JSON, a users array and white space alone fail with a non-empty message, so an
// empty file and a blank one are treated differently.
TEST(Store, OpenFiles) {
  struct Case {
    std::string what;
    std::optional<std::string> content;  // nullopt: no file
    int users;                           // -1: Open fails
  };
  const Case cases[] = {
      {"missing", std::nullopt, 0},
      {"empty", "", 0},
      {"no users key", "{}", 0},
      {"users null", "{\"users\": null}", 0},
      {"unknown keys ignored", "{\"version\": 2, \"users\": {}}", 0},
      {"one user", "{\"users\": {" + userJson("gil", "viewer", kSalt, "00", "1000") + "}}", 1},
      {"truncated", "{\"users\": {", -1},
      {"not json", "users: gil", -1},
      {"wrong type", "{\"users\": []}", -1},
      {"whitespace only", "  \n", -1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string path = dir.file("operators.json");
    if (c.content) writeText(path, *c.content);
    auto s = auth::Store::Open(path);
    // A users value of -1 marks the cases where Open must fail.
    if (c.users < 0) {
      EXPECT_FALSE(s) << c.what;
      if (!s) {
        EXPECT_FALSE(s.error().message().empty()) << c.what;
      }
      continue;
    }
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ((*s)->Count(), static_cast<std::size_t>(c.users)) << c.what;
    // Opening never writes: the file stays as it was, or absent.
    EXPECT_EQ(base::fileExists(path), c.content.has_value()) << c.what;
    if (c.content) {
      EXPECT_EQ(slurp(path), *c.content) << c.what;
    }
  }
  // A path that cannot be read as a file is an error, not an empty store.
  TempDir dir;
  // A directory given as the path fails instead of opening as an empty store.
  EXPECT_FALSE(auth::Store::Open(dir.path()));
}

}  // namespace
