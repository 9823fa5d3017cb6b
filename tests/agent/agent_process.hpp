// The real agent binary running in the background, its output kept in files.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace testsupport {

class AgentProcess {
 public:
  // Runs `velmora agent <args>`.
  explicit AgentProcess(std::vector<std::string> args);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  std::string out() const;
  std::string log() const;
  // Waits until the log holds text count times; false after limit.
  bool waitLog(const std::string& text, int count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Exit status once it ended by itself within limit; -2 if still running.
  int waitExit(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void kill();

 private:
  TempDir dir_;
  int pid_ = -1;
};

class ServerProcess;

// A new enrollment token from the server's API.
std::string mintToken(const ServerProcess& srv, const std::string& label = "agent test");
// The SHA-256 fingerprint of the server's certificate, as an agent pins it.
std::string serverPin(const ServerProcess& srv);
// The agent's flags for srv; the token and pin only when given.
std::vector<std::string> agentArgs(const ServerProcess& srv, const std::string& state, const std::string& token,
                                   const std::string& pin);

int countOf(const std::string& text, const std::string& part);

}  // namespace testsupport
