// `server token` and `server user`, run as real commands on a data directory.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "store/store.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using testsupport::ProcessResult;
using testsupport::TempDir;

ProcessResult server(std::vector<std::string> args, const std::string& input = {}) {
  args.insert(args.begin(), {"velmora", "server"});
  return testsupport::runProcess(VELMORA_BIN, args, input);
}

// A fatal message: one line with the UTC date-and-time prefix.
void expectFatal(const ProcessResult& r, const std::string& msg) {
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(std::regex_match(r.err, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )" + msg + "\n")))
      << r.err;
  EXPECT_EQ(r.out, "");
}

std::string escapeRegex(const std::string& s) { return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"); }

TEST(AdminToken, PrintsTheTokenAndTheEnrollHint) {
  TempDir dir;
  struct Case {
    std::vector<std::string> flags;
    std::chrono::nanoseconds ttl;
    std::string label;
  };
  const Case cases[] = {
      {{}, std::chrono::hours(24), ""},
      {{"-ttl", "90m", "-label", "reception PC"}, std::chrono::minutes(90), "reception PC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> args = {"token", "-data", dir.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto before = std::chrono::system_clock::now();
    auto r = server(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        r.out, m,
        std::regex("Enrollment token \\(single-use, expires (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) UTC\\):\n\n"
                   "  ([0-9a-f]{48})\n\n"
                   "Enroll an agent with:\n"
                   "  velmora-agent -server https://<host>:8443 -token ([0-9a-f]{48}) -pin <server-fingerprint>\n")))
        << r.out;
    EXPECT_EQ(m[2], m[3]);
    auto expires = base::parseRFC3339(m[1].str());
    ASSERT_TRUE(expires);
    EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before + c.ttl));
    EXPECT_LE(*expires, std::chrono::system_clock::now() + c.ttl);

    auto st = base::decodeJson<store::StoreData>(testsupport::slurp(dir.file("state.json")));
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->tokens.contains(m[2]));
    EXPECT_EQ(st->tokens.at(m[2]).label, c.label);
  }
}

TEST(AdminToken, Failures) {
  TempDir dir;
  auto r = server({"token", "-bogus"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("-ttl"), std::string::npos) << r.err;  // the flag list
  r = server({"token", "-h"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_NE(r.err.find("human label, e.g. \"reception PC - Comune di X\""), std::string::npos) << r.err;

  std::filesystem::create_directory(dir.file("state.json"));  // unreadable as a file
  expectFatal(server({"token", "-data", dir.path()}), "open store: .+");
}

TEST(AdminUser, AddListRemove) {
  TempDir dir;
  auto d = dir.path();
  auto r = server({"user", "list", "-data", d});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "  (nessun operatore: usa il token admin o crea un utente)\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("operators.json")));

  r = server({"user", "add", "-data", d, "-name", "alice", "-password", "correct horse", "-role", "admin"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Operatore \"alice\" creato con ruolo admin.\n");
  // Without -password the password comes from standard input.
  r = server({"user", "add", "-data", d, "-name", "bob"}, "from stdin 1\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Operatore \"bob\" creato con ruolo operator.\n");

  auto users = auth::Store::Open(dir.file("operators.json"));
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)->Verify("alice", "correct horse"), std::optional<std::string>("admin"));
  EXPECT_EQ((*users)->Verify("bob", "from stdin 1"), std::optional<std::string>("operator"));

  r = server({"user", "list", "-data", d});
  EXPECT_EQ(r.exitCode, 0);
  // In no promised order: each line on its own.
  EXPECT_EQ(r.out.size(), 2 * std::string("  alice                admin\n").size() + 3);
  EXPECT_NE(r.out.find("  alice                admin\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  bob                  operator\n"), std::string::npos) << r.out;

  r = server({"user", "rm", "-data", d, "-name", "alice"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Operatore \"alice\" rimosso.\n");
  r = server({"user", "list", "-data", d});
  EXPECT_EQ(r.out, "  bob                  operator\n");
}

TEST(AdminUser, Failures) {
  TempDir dir;
  auto d = dir.path();
  struct Case {
    std::vector<std::string> args;
    std::string msg;  // a regular expression
  };
  const Case cases[] = {
      {{"user"}, escapeRegex("usage: velmora-server user add|list|rm ...")},
      {{"user", "add", "-data", d, "-name", "x", "-password", "1234567"},
       escapeRegex("user add: password troppo corta (min 8 caratteri)")},
      {{"user", "add", "-data", d, "-name", "x", "-password", "12345678", "-role", "root"}, "user add: .+"},
      {{"user", "rm", "-data", d, "-name", "ghost"}, "user rm: utente inesistente"},
      {{"user", "rm", "-data", d}, "user rm: utente inesistente"},
      {{"user", "frob", "-data", d}, escapeRegex("sottocomando user sconosciuto: \"frob\" (add|list|rm)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    expectFatal(server(c.args), c.msg);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("operators.json")));

  // The account file is opened before the action is looked at.
  testsupport::TempDir broken;
  std::filesystem::create_directory(broken.file("operators.json"));
  expectFatal(server({"user", "frob", "-data", broken.path()}), "open accounts: .+");

  auto r = server({"user", "list", "-nope"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_NE(r.err.find("operator username"), std::string::npos) << r.err;
  r = server({"user", "list", "-h"});
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
