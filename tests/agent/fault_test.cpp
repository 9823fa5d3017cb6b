// The real agent under faults: killed in the middle of an upload, and an
// operator that stops reading while another one works in a shell.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/agent_process.hpp"
#include "agent/fixture.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using AgentFaults = AgentFixture;

std::string errorText(const std::optional<proto::Envelope>& env) {
  if (!env || env->type != "error") return env ? "<" + env->type + ">" : "<nothing>";
  return base::decodeJson<proto::ErrorMsg>(env->data)->message;
}

// Killed with two uploads half written: the operator gets an error instead
// of waiting for ever, and the agent, started again, removes the partial file
// and is back online. A file that took the other upload's place meanwhile is
// not the partial file and stays.
TEST_F(AgentFaults, KilledDuringAnUpload) {
  enrollAgent();
  auto c = op();
  TempDir files;
  std::string partial = files.file("partial.bin"), replaced = files.file("replaced.bin");
  for (auto [sid, path] : {std::pair{"u1", partial}, std::pair{"u2", replaced}}) {
    c->send(proto::line("file.put.open", proto::FilePutOpen{sid, deviceID, path, 0644, 0, "", false}));
    ASSERT_TRUE(c->readType("file.put.ready")) << agent->log();
    c->send(proto::line("file.put.data", proto::FilePutData{sid, base::base64Encode(std::string(5000, 'p'))}));
  }
  ASSERT_TRUE(eventually([&] {
    return std::filesystem::exists(partial) && std::filesystem::file_size(partial) == 5000 &&
           std::filesystem::exists(replaced) && std::filesystem::file_size(replaced) == 5000;
  }));

  agent->kill();
  ASSERT_TRUE(eventually([&] { return contains(srv.audit(), "SESSION CLOSE device=" + deviceID); }));
  c->send(proto::line("file.put.data", proto::FilePutData{"u1", base::base64Encode("more")}));
  c->send(proto::line("file.put.done", proto::FilePutDone{"u1", ""}));
  EXPECT_EQ(errorText(c->read()), "device not connected: " + deviceID);
  c->send(proto::line("file.put.done", proto::FilePutDone{"u1", ""}));
  EXPECT_FALSE(c->read(300ms)) << "the session is over";

  {
    std::ofstream(replaced + ".new") << "someone else's file";
    std::filesystem::rename(replaced + ".new", replaced);
  }
  startAgent("");
  EXPECT_FALSE(std::filesystem::exists(partial)) << agent->log();
  EXPECT_EQ(slurp(replaced), "someone else's file");
  EXPECT_TRUE(contains(agent->log(), "partial file " + partial + " removed")) << agent->log();
  c->send(proto::line("inv.get", proto::InvGet{"i1", deviceID}));
  EXPECT_TRUE(c->readType("inv.data")) << agent->log();
}

struct Stats {
  std::vector<double> ms;
  std::string text() {
    if (ms.empty()) return "none";
    std::sort(ms.begin(), ms.end());
    return fmt::format("{} round trips, median {:.1f} ms, max {:.1f} ms", ms.size(), ms[ms.size() / 2], ms.back());
  }
};

// An operator whose shell floods it with output stops reading. Another
// operator's shell on the same agent keeps answering while the first is
// stalled, until the server cuts the stalled one off. The times are printed,
// not judged: only that each round trip completes is.
TEST_F(AgentFaults, AStalledOperatorDoesNotHoldUpAnotherShell) {
  enrollAgent();
  auto live = op(), stalled = op();
  ASSERT_TRUE(live && stalled);
  auto openShell = [&](Conn& c, const std::string& sid) {
    c.send(proto::line("shell.open", proto::ShellOpen{sid, deviceID, "bash", false, "", false}));
    return c.readType("shell.opened").has_value();
  };
  ASSERT_TRUE(openShell(*live, "live")) << agent->log();
  ASSERT_TRUE(openShell(*stalled, "flood")) << agent->log();

  // One line typed into the live shell until its echo is back.
  int n = 0;
  auto roundTrip = [&]() -> std::optional<double> {
    std::string mark = "mark-" + std::to_string(++n) + "\n";
    auto start = Clock::now();
    live->send(proto::line("shell.stdin", proto::ShellStdin{"live", base::base64Encode("echo " + mark), false}));
    std::string out;
    while (!contains(out, mark)) {
      auto env = live->readType("shell.data", 30s);
      if (!env) return std::nullopt;
      out += *base::base64Decode(base::decodeJson<proto::ShellData>(env->data)->data_b64);
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };

  Stats quiet, duringStall;
  for (int i = 0; i < 20; ++i) {
    auto t = roundTrip();
    ASSERT_TRUE(t) << "round trip " << n << " without a stalled operator";
    quiet.ms.push_back(*t);
  }

  stalled->send(proto::line("shell.stdin", proto::ShellStdin{"flood", base::base64Encode("exec yes flood\n"), false}));
  auto until = Clock::now() + 120s;
  while (!contains(agent->log(), "shell session flood ended") && Clock::now() < until) {
    auto t = roundTrip();
    ASSERT_TRUE(t) << "round trip " << n << " while the other operator is stalled: " << agent->log();
    duringStall.ms.push_back(*t);
  }
  EXPECT_TRUE(contains(agent->log(), "shell session flood ended")) << "the stalled operator was never cut off";
  EXPECT_GE(duringStall.ms.size(), 1u);
  EXPECT_TRUE(roundTrip()) << "after the stalled operator was cut off";
  std::printf("[ round trip ] live shell, nobody stalled: %s\n", quiet.text().c_str());
  std::printf("[ round trip ] live shell, other operator stalled: %s\n", duringStall.text().c_str());
}

}  // namespace
