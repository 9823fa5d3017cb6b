/*
 * Runs the agent binary as a forked child whose stdout and stderr go to files in a temporary
 * directory owned by each AgentProcess, and polls those files or the child's exit status until a
 * deadline. The free helpers prepare such a run: mintToken gets an enrollment token from the
 * server's admin API, serverPin reads the server certificate's fingerprint, and agentArgs turns
 * both into agent flags. The child is killed and reaped when the object is destroyed unless
 * waitExit has already reaped it.
 */
#include "agent/agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "base/json.hpp"
#include "base/json_dom.hpp"
#include "pki/pki.hpp"
#include "server/harness.hpp"
#include "support/process.hpp"

namespace testsupport {

using namespace std::chrono_literals;

// Sends the label as a JSON body with the admin bearer token. It throws with the status and body
// if the reply is not 200 or not JSON, and otherwise returns the reply's "token" field.
std::string mintToken(const ServerProcess& srv, const std::string& label) {
  auto tok = https(srv.enrollPort, "POST", "/api/v1/tokens", R"({"label":")" + label + R"("})",
                   {{"Authorization", "Bearer " + srv.adminToken()}});
  auto doc = base::parseJson(tok.body);
  if (tok.status != 200 || !doc) throw std::runtime_error("mint: " + std::to_string(tok.status) + " " + tok.body);
  return std::string(doc->as_object().at("token").as_string());
}

// The fingerprint of server.crt in the server's data directory, as computed by pki::Fingerprint.
std::string serverPin(const ServerProcess& srv) { return pki::Fingerprint(slurp(srv.dataDir() + "/server.crt")); }

// The enrollment port is given as an https URL and the control port as host:port, both on the
// loopback address.
std::vector<std::string> agentArgs(const ServerProcess& srv, const std::string& state, const std::string& token,
                                   const std::string& pin) {
  std::vector<std::string> a = {"-server", "https://127.0.0.1:" + std::to_string(srv.enrollPort), "-control",
                                "127.0.0.1:" + std::to_string(srv.controlPort), "-state", state};
  // An empty token or pin leaves its flag out, so the agent starts from its saved state or without
  // a pin.
  if (!token.empty()) a.insert(a.end(), {"-token", token});
  if (!pin.empty()) a.insert(a.end(), {"-pin", pin});
  return a;
}

// Counts occurrences that do not overlap, because each search resumes after the previous match:
// "aa" is found twice in "aaaa", not three times.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

AgentProcess::AgentProcess(std::vector<std::string> args) {
  std::vector<std::string> argv = {VELMORA_BIN, "agent"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string outPath = dir_.file("out"), errPath = dir_.file("err");
  // Taken before fork so the child gets the test process's ID, not its own.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  // In the child, stdin reads from /dev/null and both output files are truncated, so the files
  // hold only this run's output.
  if (pid_ == 0) {
    dieWithParent(parent);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> cargs;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    execv(VELMORA_BIN, cargs.data());
    // Reached only if execv failed; _exit leaves the forked copy of the test process without
    // running its exit handlers.
    _exit(127);
  }
}

AgentProcess::~AgentProcess() { kill(); }

// After SIGKILL, waitpid reaps the child, and pid_ = -1 makes later calls and the destructor do
// nothing.
void AgentProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string AgentProcess::out() const { return slurp(dir_.file("out")); }
std::string AgentProcess::log() const { return slurp(dir_.file("err")); }

// Rereads the whole log every 20 ms; with count 2 it waits for a second occurrence of the text.
bool AgentProcess::waitLog(const std::string& text, int count, std::chrono::milliseconds limit) const {
  auto until = std::chrono::steady_clock::now() + limit;
  while (countOf(log(), text) < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Polls with WNOHANG. It returns the exit code, -1 if a signal ended the child, and -2 on timeout
// or when the child was already reaped.
int AgentProcess::waitExit(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (std::chrono::steady_clock::now() > until) return -2;
    std::this_thread::sleep_for(20ms);
  }
  return -2;
}

}  // namespace testsupport
