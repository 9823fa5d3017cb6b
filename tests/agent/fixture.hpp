// A server, and the real agent enrolled with it and connected to it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_process.hpp"
#include "server/harness.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

class AgentFixture : public ::testing::Test {
 protected:
  explicit AgentFixture(std::vector<std::string> serverFlags = {}) : srv(ServerOptions{serverFlags}) {}

  // Starts the agent on its state directory, enrolling with the token (and
  // the server's pin) when one is given, and waits until it is connected.
  void startAgent(const std::string& token) {
    agent = std::make_unique<AgentProcess>(agentArgs(srv, state, token, token.empty() ? "" : serverPin(srv)));
    ASSERT_TRUE(agent->waitLog("connected to Velmora server as device")) << agent->log();
    deviceID = slurp(state + "/device.id");
  }
  // Enrolls with a fresh token.
  void enrollAgent() { startAgent(mintToken(srv)); }

  // An operator logged in with the administrator token.
  std::unique_ptr<Conn> op() {
    auto c = operatorLogin(srv.operatorPort, R"({"token":")" + srv.adminToken() + R"("})");
    EXPECT_TRUE(c);
    return c;
  }

  ServerProcess srv;
  TempDir dir;
  std::string state = dir.file("state");
  std::unique_ptr<AgentProcess> agent;
  std::string deviceID;
};

}  // namespace testsupport
