/*
 * Covers the unattended-access password file. SetUnattended writes a salted PBKDF2 key under a
 * private directory chain, DisableUnattended clears it, and VerifyUnattended checks a password
 * against what is stored. Each case works in its own TempDir. Hand-made files from fileWith show
 * that the stored iteration count is obeyed, and that a malformed, disabled, oversized or
 * out-of-range file never verifies.
 */
#include "consent/unattended.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/tempdir.hpp"

namespace {

using testsupport::fileMode;
using testsupport::slurp;
using testsupport::TempDir;

void writeText(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, before the caller
  // reads the file.
  std::ofstream(path, std::ios::binary) << text;
}

std::string fileWith(bool enabled, const std::string& salt, const std::string& hash, long long iter) {
  // Doubled braces are literal braces in fmt; the bool prints as true or false.
  return fmt::format(R"({{"enabled":{},"salt":"{}","hash":"{}","iter":{}}})", enabled, salt, hash, iter);
}

TEST(Unattended, SetWritesSaltedKeyAndVerifies) {
  TempDir tmp;
  // The directory chain is created private.
  std::string path = tmp.file("state/agent/unattended.json");
  ASSERT_TRUE(consent::SetUnattended(path, "segreto1"));

  std::string text = slurp(path);
  // The salt is 32 hex digits, the hash 64, and a fresh file uses 210000 iterations,
  // pretty-printed with a two-space indent.
  EXPECT_THAT(text, testing::MatchesRegex("\\{\n"
                                          "  \"enabled\": true,\n"
                                          "  \"salt\": \"[0-9a-f]{32}\",\n"
                                          "  \"hash\": \"[0-9a-f]{64}\",\n"
                                          "  \"iter\": 210000\n"
                                          "\\}"));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(tmp.file("state")), 0700u);
  EXPECT_EQ(fileMode(tmp.file("state/agent")), 0700u);

  EXPECT_TRUE(consent::UnattendedEnabled(path));
  EXPECT_TRUE(consent::VerifyUnattended(path, "segreto1"));
  EXPECT_FALSE(consent::VerifyUnattended(path, "segreto2"));
  // An empty candidate never matches.
  EXPECT_FALSE(consent::VerifyUnattended(path, ""));

  // Setting the same password again draws a fresh salt.
  ASSERT_TRUE(consent::SetUnattended(path, "segreto1"));
  // A new salt changes the file even for the same password, and that password still verifies.
  EXPECT_NE(slurp(path), text);
  EXPECT_TRUE(consent::VerifyUnattended(path, "segreto1"));
}

TEST(Unattended, EmptyPasswordIsRefusedAndNothingWritten) {
  TempDir tmp;
  auto r = consent::SetUnattended(tmp.file("unattended.json"), "");
  ASSERT_FALSE(r);
  // The refusal comes before any file or directory is created.
  EXPECT_EQ(r.error().message(), "password vuota");
  EXPECT_FALSE(std::filesystem::exists(tmp.file("unattended.json")));
}

TEST(Unattended, DisableTurnsTheOldPasswordOff) {
  TempDir tmp;
  std::string path = tmp.file("unattended.json");
  ASSERT_TRUE(consent::SetUnattended(path, "segreto1"));
  ASSERT_TRUE(consent::DisableUnattended(path));
  // Disabling wipes salt and hash, zeroes the count and keeps the file at 0600.
  EXPECT_EQ(slurp(path), "{\n  \"enabled\": false,\n  \"salt\": \"\",\n  \"hash\": \"\",\n  \"iter\": 0\n}");
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_FALSE(consent::UnattendedEnabled(path));
  EXPECT_FALSE(consent::VerifyUnattended(path, "segreto1"));
}

// PBKDF2-HMAC-SHA-256 of "password" over the salt "salt" (published test
// vectors): a file written by hand with any count verifies with that count.
TEST(Unattended, StoredIterationCountIsUsed) {
  struct Case {
    long long iter;
    std::string hash;
  };
  const Case cases[] = {
      {1, "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
      {4096, "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
  };
  TempDir tmp;
  std::string path = tmp.file("unattended.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iter);
    // The count comes from the file, so each vector verifies only if the verifier iterates exactly
    // that many times.
    writeText(path, fileWith(true, "73616c74", c.hash, c.iter));
    EXPECT_TRUE(consent::VerifyUnattended(path, "password"));
    // One changed letter must fail.
    EXPECT_FALSE(consent::VerifyUnattended(path, "passwore"));
  }
}

TEST(Unattended, UnusableFilesNeverVerify) {
  const std::string vector4096 = "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a";
  struct Case {
    const char* name;
    std::string content;  // empty: no file
  };
  // Each row breaks one thing: a field that is not hex, a hash two digits short, a count of zero,
  // below zero or too large to run, text that is not JSON, and a valid record padded with 70 KiB
  // of spaces, which is refused even though its JSON is fine.
  const Case cases[] = {
      {"missing file", ""},
      {"disabled", fileWith(false, "73616c74", vector4096, 4096)},
      {"salt not hex", fileWith(true, "zz616c74", vector4096, 4096)},
      {"hash not hex", fileWith(true, "73616c74", "xyz", 4096)},
      {"hash truncated", fileWith(true, "73616c74", vector4096.substr(0, 62), 4096)},
      {"zero iterations", fileWith(true, "73616c74", vector4096, 0)},
      {"negative iterations", fileWith(true, "73616c74", vector4096, -4096)},
      // Would run for days if the count were obeyed.
      {"absurd iterations", fileWith(true, "73616c74", vector4096, 1'000'000'000'000LL)},
      {"not JSON", "enabled=true"},
      {"oversized", fileWith(true, "73616c74", vector4096, 4096) + std::string(70 * 1024, ' ')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::string path = tmp.file("unattended.json");
    if (!c.content.empty()) writeText(path, c.content);
    // The password that matches the vector must still fail in every row.
    EXPECT_FALSE(consent::VerifyUnattended(path, "password"));
  }
}

}  // namespace
