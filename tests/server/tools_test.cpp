// The server seen through independent clients: curl for the API, openssl
// s_client for the shared port's protocol choice and for an agent's
// certificate on the control port.
#include <gtest/gtest.h>

#include <fstream>

#include "server/harness.hpp"

namespace {

using namespace testsupport;

std::string writeFile(const ServerProcess& srv, const std::string& name, const std::string& text) {
  std::string path = srv.dataDir() + "/../" + name;
  std::ofstream(path) << text;
  return path;
}

TEST(Tools, CurlAndOpenSSL) {
  // A short heartbeat: the silent openssl agent below is let go after 3 s.
  ServerProcess srv({"-heartbeat", "1s"}, /*withMux=*/true);
  std::string base = "https://127.0.0.1:" + std::to_string(srv.enrollPort);
  auto health = runProcess("/usr/bin/curl", {"curl", "-sk", base + "/healthz"});
  EXPECT_EQ(health.out, "ok");
  auto minted = runProcess("/usr/bin/curl", {"curl", "-sk", "-X", "POST", "-H", "Authorization: Bearer " + srv.adminToken(),
                                             "-d", R"({"label":"curl","ttl_sec":3600})", base + "/api/v1/tokens"});
  EXPECT_TRUE(contains(minted.out, R"("label":"curl")")) << minted.out;
  auto denied = runProcess("/usr/bin/curl", {"curl", "-sk", "-w", "%{http_code}", base + "/api/v1/devices"});
  EXPECT_EQ(denied.out, "unauthorized\n401");

  // The shared port picks the protocol from the client's offer.
  auto sclient = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.muxPort),
                                     "-no_ign_eof"};
    args.insert(args.end(), extra.begin(), extra.end());
    return runProcess("/usr/bin/openssl", args, "");
  };
  auto web = sclient({"-alpn", "h2,http/1.1"});
  EXPECT_TRUE(contains(web.out, "ALPN protocol: http/1.1")) << web.out << web.err;
  auto op = sclient({"-alpn", "velmora-operator/1"});
  EXPECT_TRUE(contains(op.out, "ALPN protocol: velmora-operator/1")) << op.out;

  // An agent's certificate opens the control port; openssl sends the greeting.
  auto dev = enrollDevice(srv);
  std::string cert = writeFile(srv, "agent.crt", dev.certPEM), key = writeFile(srv, "agent.key", dev.keyPEM);
  auto agent = runProcess("/usr/bin/openssl",
                          {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(srv.controlPort), "-quiet",
                           "-cert", cert, "-key", key},
                          R"({"type":"hello","data":{"info":{"hostname":"h"}}})" "\n");
  EXPECT_TRUE(contains(agent.out, R"({"type":"hello.ack","data":{"device_id":")" + dev.deviceID)) << agent.out << agent.err;
}

}  // namespace
