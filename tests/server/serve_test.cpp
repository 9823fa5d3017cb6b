#include <gtest/gtest.h>

#include <regex>

#include "base/files.hpp"
#include "pki/pki.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;

const std::string kUsage =
    "Velmora server\n"
    "\n"
    "Usage:\n"
    "  velmora-server serve   [flags]           run the enrollment + control server\n"
    "  velmora-server token   [flags]           mint a single-use enrollment token\n"
    "  velmora-server user    add|list|rm ...   manage operator accounts (RBAC)\n"
    "\n"
    "Run \"velmora-server serve -h\" for flags.\n";

TEST(Serve, Usage) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, kUsage},
      {{"help"}, kUsage},
      {{"-h"}, kUsage},
      {{"bogus\x01"}, "unknown subcommand \"bogus\\x01\"\n\n" + kUsage},
  };
  for (const auto& c : cases) {
    auto r = runServerCommand(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.err);
  }
  auto help = runServerCommand({"serve", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(contains(help.err, "Usage of serve:\n"));
  EXPECT_TRUE(contains(help.err, "  -heartbeat duration\n    \tcontrol-channel heartbeat interval (default 20s)\n"));
  EXPECT_EQ(runServerCommand({"serve", "-nope"}).exitCode, 2);
}

// A generated administrator token is a secret: it goes to a file only the
// server's account can read, never to the log.
TEST(Serve, GeneratedTokenAndFingerprint) {
  ServerProcess srv(ServerOptions{.extra = {"-hosts", "localhost,, relay,127.0.0.1"}, .adminTokenFlag = false});
  std::string path = srv.dataDir() + "/admin.token";
  std::string token = slurp(path);
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}\n"))) << token;
  token.pop_back();
  EXPECT_EQ(fileMode(path), 0600u);
  std::string log = srv.log();
  EXPECT_FALSE(contains(log, token));
  EXPECT_TRUE(contains(log, "generated operator admin token written to " + path));
  EXPECT_TRUE(operatorLogin(srv.operatorPort, R"({"token":")" + token + R"("})"));

  std::string cert = slurp(srv.dataDir() + "/server.crt");
  EXPECT_TRUE(contains(log, "server certificate SHA-256 fingerprint (pin this on agents):\n    " +
                                pki::Fingerprint(cert) + "\n"));
  for (auto line : {"enrollment/API listening on https://127.0.0.1:", "control channel listening on mTLS 127.0.0.1:",
                    "operator channel listening on TLS 127.0.0.1:"})
    EXPECT_TRUE(contains(log, line)) << line;
  for (auto f : {"ca.key", "server.key", "audit.log"}) EXPECT_EQ(fileMode(srv.dataDir() + "/" + f), 0600u) << f;
  EXPECT_EQ(fileMode(srv.dataDir()), 0700u);
  // Empty pieces of -hosts are dropped; a leading space is kept.
  auto text = runProcess("/usr/bin/openssl", {"openssl", "x509", "-noout", "-ext", "subjectAltName", "-in",
                                              srv.dataDir() + "/server.crt"});
  EXPECT_TRUE(contains(text.out, "DNS:localhost, DNS: relay, IP Address:127.0.0.1")) << text.out;
  EXPECT_EQ(https(srv.enrollPort, "GET", "/healthz").body, "ok");
}

TEST(Serve, TokenFromEnvironment) {
  const std::string envToken = "env-token-0123456789";
  ServerProcess srv(ServerOptions{.env = {{"VELMORA_ADMIN_TOKEN", envToken}}, .adminTokenFlag = false});
  EXPECT_TRUE(operatorLogin(srv.operatorPort, R"({"token":")" + envToken + R"("})"));
  EXPECT_FALSE(base::fileExists(srv.dataDir() + "/admin.token"));
  EXPECT_FALSE(contains(srv.log(), "admin token"));

  // The flag wins over the environment.
  ServerProcess flagged(ServerOptions{.env = {{"VELMORA_ADMIN_TOKEN", envToken}}});
  EXPECT_TRUE(operatorLogin(flagged.operatorPort, R"({"token":")" + flagged.adminToken() + R"("})"));
}

}  // namespace

namespace {

// The commands and a running server never lose each other's changes: tokens
// go through the server, accounts are picked up by it at once.
TEST(Serve, CommandsBesideARunningServer) {
  ServerProcess srv;
  std::string before = slurp(srv.dataDir() + "/state.json");
  auto tok = runServerCommand({"token", "-data", srv.dataDir()});
  EXPECT_EQ(tok.exitCode, 1);
  EXPECT_TRUE(contains(tok.err, "open store: a server is running on " + srv.dataDir() +
                                    ": mint the token through its API (POST /api/v1/tokens)"))
      << tok.err;
  EXPECT_EQ(slurp(srv.dataDir() + "/state.json"), before);

  auto second = runServerCommand({"serve", "-data", srv.dataDir(), "-enroll-addr", "127.0.0.1:0",
                                  "-control-addr", "127.0.0.1:0", "-operator-addr", "127.0.0.1:0"});
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_TRUE(contains(second.err, "data dir: " + srv.dataDir() + " is in use by another running server"));

  std::string login = R"({"username":"nina","password":"password-9"})";
  EXPECT_FALSE(operatorLogin(srv.operatorPort, login));
  ASSERT_EQ(runServerCommand({"user", "add", "-data", srv.dataDir(), "-name", "nina", "-password", "password-9"})
                .exitCode,
            0);
  EXPECT_TRUE(operatorLogin(srv.operatorPort, login));
  ASSERT_EQ(runServerCommand({"user", "rm", "-data", srv.dataDir(), "-name", "nina"}).exitCode, 0);
  EXPECT_FALSE(operatorLogin(srv.operatorPort, login));
}

}  // namespace
