#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using storetest::kT0;
using storetest::Sources;
using testsupport::slurp;
using testsupport::TempDir;

const store::DeviceDetails kPC{"pc-ufficio", "windows", "amd64", "1.2.3"};

std::unique_ptr<store::Store> open(const std::string& path, store::Options o = {}) {
  auto s = store::Store::Open(path, std::move(o));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(NormalizeCode, KeepsAsciiDigitsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"123 456-789 012", "123456789012"},
      {"  000000000042\n", "000000000042"},
      {"a1b2c3", "123"},
      {"\u0661\u0662\u0663" "4", "4"},  // Arabic-Indic digits are not ASCII
      {"\uff11\uff12" "5", "5"},        // nor are full-width ones
      {"nessuna cifra", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(store::NormalizeCode(c.in), c.want) << c.in;
}

TEST(Codes, TwelveDigitsWithLeadingZeros) {
  EXPECT_EQ(store::formatCode(42), "000000000042");
  EXPECT_EQ(store::formatCode(0), "000000000000");
  EXPECT_EQ(store::formatCode(999'999'999'999), "999999999999");

  // 40-bit draws land past 10^12 about one time in eleven; those must be redrawn.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    auto n = store::randomCodeNumber();
    ASSERT_TRUE(n) << n.error().message();
    ASSERT_LT(*n, store::kCodeSpace);
    seen.insert(*n);
  }
  EXPECT_GT(seen.size(), 1990u);
}

TEST(Store, CodesAreUniqueAndFoundExactly) {
  TempDir dir;
  Sources src;
  src.codes = {42, 42, 7};
  auto s = open(dir.file("state.json"), src.options());
  auto a = s->Register(kPC);
  auto b = s->Register({"pc-casa", "windows", "arm64", "1.2.3"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->code, "000000000042");
  EXPECT_EQ(b->code, "000000000007");  // 42 was taken: drawn again
  EXPECT_EQ(a->id.size(), 16u);
  EXPECT_NE(a->id, b->id);

  auto byCode = s->DeviceByCode("000000000007");
  ASSERT_TRUE(byCode);
  EXPECT_EQ(*byCode, *b);
  EXPECT_FALSE(s->DeviceByCode("7"));  // not normalised or padded here
  EXPECT_FALSE(s->DeviceByCode(""));
  ASSERT_TRUE(s->Device(a->id));
  EXPECT_EQ(s->Device(a->id)->hostname, "pc-ufficio");
  EXPECT_FALSE(s->Device("ffffffffffffffff"));
  EXPECT_EQ(a->enrolled_at, kT0);
  EXPECT_EQ(a->last_seen, kT0);
  EXPECT_FALSE(a->online);

  // Codes stay found after a restart.
  s.reset();
  s = open(dir.file("state.json"));
  ASSERT_TRUE(s->DeviceByCode("000000000042"));
  EXPECT_EQ(s->DeviceByCode("000000000042")->id, a->id);
}

TEST(Store, ConsumeTokenChecksInOrder) {
  struct Case {
    const char* name;
    bool unknown;
    bool usedBefore;
    std::chrono::nanoseconds at;  // after creation, lifetime 1 h
    std::string wantErr;
  } cases[] = {
      {"in time", false, false, 30min, ""},
      {"exactly at expiry", false, false, 1h, ""},
      {"just after expiry", false, false, 1h + 1ns, "enrollment token expired"},
      {"used", false, true, 30min, "enrollment token already used"},
      {"used and expired", false, true, 2h, "enrollment token already used"},
      {"unknown", true, false, 2h, "unknown enrollment token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Sources src;
    auto s = open(dir.file("state.json"), src.options());
    auto tok = s->CreateToken("ufficio", 1h);
    ASSERT_TRUE(tok);
    EXPECT_EQ(tok->created_at, kT0);
    EXPECT_EQ(tok->expires_at, kT0 + 1h);
    if (c.usedBefore) {
      ASSERT_TRUE(s->ConsumeToken(tok->token, kPC));
    }
    src.setNow(kT0 + c.at);
    const std::string fileBefore = slurp(dir.file("state.json"));
    const size_t devicesBefore = s->ListDevices().size();

    auto dev = s->ConsumeToken(c.unknown ? std::string(48, 'f') : tok->token, kPC);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(dev);
      EXPECT_EQ(dev.error().message(), c.wantErr);
      EXPECT_EQ(s->ListDevices().size(), devicesBefore);
      EXPECT_EQ(slurp(dir.file("state.json")), fileBefore);
      continue;
    }
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ(dev->enrolled_at, kT0 + c.at);
    auto tokens = s->ListTokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_TRUE(tokens[0].Used());
    EXPECT_EQ(tokens[0].used_at, kT0 + c.at);
    EXPECT_EQ(tokens[0].used_by, dev->id);
    // On disk before the call returned.
    auto disk = base::decodeJson<store::StoreData>(slurp(dir.file("state.json")));
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->tokens.at(tok->token), tokens[0]);
    EXPECT_EQ(disk->devices.at(dev->id), *dev);
  }
}

TEST(Store, ExactFileText) {
  TempDir dir;
  Sources src;
  src.codes = {42};
  const std::string path = dir.file("data/state.json");
  auto s = open(path, src.options());
  auto t1 = s->CreateToken("ufficio \"2\"", 24h);
  auto t2 = s->CreateToken("", 1h);
  ASSERT_TRUE(t1 && t2);
  src.setNow(kT0 + 2s);
  auto dev = s->ConsumeToken(t1->token, kPC);
  ASSERT_TRUE(dev);

  auto T = [](base::TimePoint t) { return base::formatRFC3339NanoLocal(t); };
  const std::string tok1(47, '0');
  const std::string want = fmt::format(R"({{
  "tokens": {{
    "{0}1": {{
      "token": "{0}1",
      "label": "ufficio \"2\"",
      "created_at": "{1}",
      "expires_at": "{2}",
      "used_at": "{3}",
      "used_by": "0000000000000003"
    }},
    "{0}2": {{
      "token": "{0}2",
      "label": "",
      "created_at": "{1}",
      "expires_at": "{4}"
    }}
  }},
  "devices": {{
    "0000000000000003": {{
      "id": "0000000000000003",
      "code": "000000000042",
      "hostname": "pc-ufficio",
      "os": "windows",
      "arch": "amd64",
      "agent_ver": "1.2.3",
      "enrolled_at": "{3}",
      "last_seen": "{3}",
      "online": false
    }}
  }}
}})",
                                       tok1, T(kT0), T(kT0 + 24h), T(kT0 + 2s), T(kT0 + 1h));
  EXPECT_EQ(slurp(path), want);
  EXPECT_NE(T(kT0).find(".5"), std::string::npos);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(testsupport::fileMode(dir.file("data")), 0700u);
  // Only the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.file("data"))) ++entries;
  EXPECT_EQ(entries, 1);
}

// Writes re-encode only the records that changed: after every kind of change,
// reopened or not, the file must still be the whole state encoded afresh.
TEST(Store, FileAlwaysMatchesTheWholeState) {
  TempDir dir;
  Sources src;
  const std::string path = dir.file("state.json");
  auto fresh = [](const store::Store& s) {
    store::StoreData d;
    for (auto& t : s.ListTokens()) d.tokens.emplace(t.token, t);
    for (auto& dev : s.ListDevices()) d.devices.emplace(dev.id, dev);
    return base::encodeJsonIndented(d);
  };
  auto s = open(path, src.options());
  auto t1 = s->CreateToken("a", 24h);
  auto t2 = s->CreateToken("b", 24h);
  ASSERT_TRUE(t1 && t2);
  EXPECT_EQ(slurp(path), fresh(*s));
  src.setNow(kT0 + 1s);
  auto dev = s->ConsumeToken(t1->token, kPC);
  ASSERT_TRUE(dev);
  EXPECT_FALSE(s->ConsumeToken(t1->token, kPC));  // refused: changes nothing
  EXPECT_EQ(slurp(path), fresh(*s));
  src.setNow(kT0 + 2s);
  s->MarkSeen(dev->id, true);
  ASSERT_TRUE(s->Register(kPC));
  EXPECT_EQ(slurp(path), fresh(*s));
  EXPECT_NE(slurp(path).find("\"online\": true"), std::string::npos);

  s.reset();
  s = open(path, src.options());
  ASSERT_TRUE(s->ConsumeToken(t2->token, kPC));
  EXPECT_EQ(slurp(path), fresh(*s));
  EXPECT_EQ(s->ListDevices().size(), 3u);
}

// A change whose write fails is undone: its caller was told it failed, so
// the token must not exist, and an enrollment must be possible again.
TEST(Store, FailedWriteUndoesTheChange) {
  TempDir dir;
  const std::string sub = dir.file("sub");
  const std::string path = sub + "/state.json";
  auto s = open(path);
  auto tok = s->CreateToken("x", 1h);
  ASSERT_TRUE(tok);
  std::filesystem::remove_all(sub);
  ASSERT_TRUE(base::writeFile(sub, "", 0600));  // a file where the directory must go

  auto lost = s->CreateToken("y", 1h);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().message().find(sub), std::string::npos) << lost.error().message();
  EXPECT_EQ(s->ListTokens().size(), 1u);
  auto dev = s->ConsumeToken(tok->token, kPC);
  ASSERT_FALSE(dev);
  EXPECT_TRUE(s->ListDevices().empty());
  EXPECT_FALSE(s->ListTokens()[0].Used());

  std::filesystem::remove(sub);
  auto again = s->ConsumeToken(tok->token, kPC);
  ASSERT_TRUE(again) << again.error().message();
  s.reset();
  s = open(path);
  auto tokens = s->ListTokens();
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].used_by, again->id);
  ASSERT_EQ(s->ListDevices().size(), 1u);
  EXPECT_EQ(s->ListDevices()[0].id, again->id);
}

TEST(Open, MissingAndEmptyFiles) {
  TempDir dir;
  {
    const std::string path = dir.file("nothing/state.json");
    auto s = open(path);
    EXPECT_TRUE(s->ListDevices().empty());
    EXPECT_TRUE(s->ListTokens().empty());
    s->MarkSeen("0000000000000000", true);  // unknown: ignored, no write
    s.reset();
    EXPECT_FALSE(std::filesystem::exists(dir.file("nothing")));
  }
  {
    const std::string path = dir.file("empty.json");
    ASSERT_TRUE(base::writeFile(path, "", 0600));
    auto s = open(path);
    EXPECT_TRUE(s->ListDevices().empty());
    s.reset();
    EXPECT_EQ(slurp(path), "");
  }
  {
    // Missing maps and null are empty maps.
    const std::string path = dir.file("partial.json");
    ASSERT_TRUE(base::writeFile(path, R"({"tokens": null})", 0600));
    auto s = open(path);
    EXPECT_TRUE(s->ListDevices().empty());
    EXPECT_TRUE(s->ListTokens().empty());
  }
}

TEST(Open, CorruptFile) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  const char* bodies[] = {"{", "[]", R"({"devices": {"a": {"online": "sì"}}})", " "};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    ASSERT_TRUE(base::writeFile(path, body, 0600));
    auto s = store::Store::Open(path);
    ASSERT_FALSE(s);
    const std::string prefix = "parse store " + path + ": ";
    EXPECT_EQ(s.error().message().substr(0, prefix.size()), prefix);
    EXPECT_GT(s.error().message().size(), prefix.size());
    EXPECT_TRUE(s.error().is(base::ErrorKind::Parse));
    EXPECT_EQ(slurp(path), body);  // left alone
  }
  ASSERT_TRUE(base::writeFile(path, "{", 0600));
  EXPECT_EQ(store::Store::Open(path).error().message(),
            "parse store " + path + ": unexpected end of JSON input");
}

TEST(Open, AssignsMissingCodesAndRewritesOnlyThen) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  // Compact on purpose: any rewrite would show as indentation.
  const std::string withCodes =
      R"({"tokens":{},"devices":{"aaaaaaaaaaaaaaaa":{"id":"aaaaaaaaaaaaaaaa","code":"000000000042","hostname":"a"}}})";
  ASSERT_TRUE(base::writeFile(path, withCodes, 0600));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    auto s = open(path);
    ASSERT_TRUE(s->DeviceByCode("000000000042"));
  }
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(slurp(path), withCodes);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ino, before.st_ino);

  const std::string missing =
      R"({"devices":{"aaaaaaaaaaaaaaaa":{"id":"aaaaaaaaaaaaaaaa","code":"000000000042","hostname":"a"},)"
      R"("bbbbbbbbbbbbbbbb":{"id":"bbbbbbbbbbbbbbbb","code":"","hostname":"b"}}})";
  ASSERT_TRUE(base::writeFile(path, missing, 0600));
  Sources src;
  src.codes = {42, 5};
  {
    auto s = open(path, src.options());
    auto b = s->Device("bbbbbbbbbbbbbbbb");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, "000000000005");  // 42 belongs to a
    EXPECT_EQ(b->hostname, "b");
  }
  auto disk = base::decodeJson<store::StoreData>(slurp(path));
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->devices.at("bbbbbbbbbbbbbbbb").code, "000000000005");
  EXPECT_EQ(disk->devices.at("aaaaaaaaaaaaaaaa").code, "000000000042");
  EXPECT_NE(slurp(path).find("\n  \"devices\": {"), std::string::npos);
}

}  // namespace
