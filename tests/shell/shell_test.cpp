#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/shell.hpp"

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// Everything a session reported, for a test to wait on and inspect.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  std::vector<std::size_t> chunks;  // sizes of the stdout chunks
  int exits = 0;
  int code = 0;
  std::optional<base::Error> error;
  std::size_t outAtExit = 0;
  bool outputAfterExit = false;
  std::chrono::milliseconds perChunkDelay{0};  // a slow receiver

  shell::OutputFn onOutput() {
    return [this](std::string_view stream, std::string bytes) {
      if (perChunkDelay.count()) std::this_thread::sleep_for(perChunkDelay);
      std::lock_guard lk(mu);
      if (exits) outputAfterExit = true;
      if (stream == "stdout") {
        chunks.push_back(bytes.size());
        out += bytes;
      } else {
        EXPECT_EQ(stream, "stderr");
        err += bytes;
      }
      cv.notify_all();
    };
  }
  shell::ExitFn onExit() {
    return [this](int c, std::optional<base::Error> e) {
      std::lock_guard lk(mu);
      ++exits;
      code = c;
      error = std::move(e);
      outAtExit = out.size();
      cv.notify_all();
    };
  }

  bool waitExit() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return exits > 0; });
  }
  bool waitOut(std::string_view want) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return out.find(want) != std::string::npos; });
  }
};

shell::Opened open(Recorder& r, std::string_view requested = "") {
  auto o = shell::Open(requested, false, r.onOutput(), r.onExit());
  if (!o) {
    ADD_FAILURE() << o.error().message();
    return {};
  }
  return *o;
}

std::string seq(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\n";
  return s;
}

// Alive and not a zombie.
bool running(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(f, stat)) return false;
  auto paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

TEST(Choose, InterpreterTable) {
  struct Case {
    std::string requested, path;
    std::vector<std::string> args;
    std::string name;
  };
  const std::vector<std::string> psArgs{"-NoLogo", "-NoProfile", "-Command", "-"};
  const Case cases[] = {
      {"bash", "bash", {}, "bash"},
      {"powershell", "pwsh", psArgs, "powershell"},
      {"pwsh", "pwsh", psArgs, "powershell"},
      {"", "/bin/sh", {}, "sh"},
      {"cmd", "/bin/sh", {}, "sh"},
      {"auto", "/bin/sh", {}, "sh"},
      {"Bash", "/bin/sh", {}, "sh"},
      {"zsh; rm -rf /", "/bin/sh", {}, "sh"},
  };
  for (const auto& c : cases) {
    auto p = shell::choose(c.requested);
    ASSERT_TRUE(p) << c.requested;
    EXPECT_EQ(p->path, c.path) << c.requested;
    EXPECT_EQ(p->args, c.args) << c.requested;
    EXPECT_EQ(p->name, c.name) << c.requested;
  }
}

TEST(Session, ReportsOutputAndExitStatus) {
  struct Case {
    std::string script, out, err;
    int code;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"echo hi; echo err 1>&2; exit 3\n", "hi\n", "err\n", 3, "exit status 3"},
      {"echo fine; exit 0\n", "fine\n", "", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Recorder r;
    auto o = open(r);
    ASSERT_TRUE(o.session);
    EXPECT_EQ(o.name, "sh");
    EXPECT_GT(o.pid, 0);
    EXPECT_EQ(o.pid, o.session->pid());
    EXPECT_EQ(o.elevated, geteuid() == 0);
    ASSERT_TRUE(o.session->Write(c.script));
    ASSERT_TRUE(r.waitExit());
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    ASSERT_EQ(r.error.has_value(), c.error.has_value());
    if (c.error) {
      EXPECT_EQ(r.error->message(), *c.error);
    }

    // The child is gone: writing fails instead of ending this process by SIGPIPE.
    EXPECT_FALSE(o.session->Write("echo more\n"));
  }
}

TEST(Session, LargeOutputArrivesInBoundedChunksAndOutlivesTheCaller) {
  Recorder r;
  auto o = open(r);
  ASSERT_TRUE(o.session);
  ASSERT_TRUE(o.session->Write("seq 1 40000; exit 0\n"));
  o.session.reset();  // the session keeps running without the caller's reference

  ASSERT_TRUE(r.waitExit());
  std::lock_guard lk(r.mu);
  const std::string want = seq(40000);
  ASSERT_GT(want.size(), 32'768u * 4);
  EXPECT_EQ(r.out, want);
  EXPECT_GE(r.chunks.size(), 2u);
  for (auto n : r.chunks) EXPECT_LE(n, 32'768u);
  EXPECT_EQ(r.code, 0);
}

TEST(Session, ExitIsReportedAfterAllOutput) {
  Recorder r;
  r.perChunkDelay = 20ms;  // the receiver is slower than the child, which exits at once
  auto o = open(r);
  ASSERT_TRUE(o.session);
  ASSERT_TRUE(o.session->Write("seq 1 60000; echo last 1>&2; exit 5\n"));
  ASSERT_TRUE(r.waitExit());
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.outAtExit, seq(60000).size());
  EXPECT_EQ(r.err, "last\n");
  EXPECT_FALSE(r.outputAfterExit);
  EXPECT_EQ(r.code, 5);
}

TEST(Session, BackgroundProcessHoldingTheOutputDoesNotHoldTheExit) {
  Recorder r;
  // Slow enough that output is still in the pipe when the wait for the pumps
  // gives up; it must be delivered all the same.
  r.perChunkDelay = 1200ms;
  auto o = open(r);
  ASSERT_TRUE(o.session);
  // The background sleep keeps stdout open far beyond the wait below.
  ASSERT_TRUE(o.session->Write("sleep 600 & echo $!; seq 1 16000; exit 0\n"));
  ASSERT_TRUE(r.waitExit());
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.code, 0);
  auto newline = r.out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  int sleeper = std::stoi(r.out.substr(0, newline));
  ASSERT_GT(sleeper, 0);
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(r.out.substr(newline + 1), seq(16000));
  EXPECT_GE(r.chunks.size(), 3u);
}

TEST(Session, CloseStdinEndsTheInput) {
  Recorder r;
  auto o = open(r, "bash");  // reads its input byte by byte, so cat gets the rest
  if (!o.session) GTEST_SKIP() << "no bash";
  EXPECT_EQ(o.name, "bash");
  ASSERT_TRUE(o.session->Write("exec cat\n"));
  ASSERT_TRUE(o.session->Write("abc"));
  ASSERT_TRUE(r.waitOut("abc"));
  ASSERT_TRUE(o.session->CloseStdin());
  ASSERT_TRUE(r.waitExit());
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.out, "abc");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(o.session->Write("x"));
  EXPECT_FALSE(o.session->CloseStdin());
}

TEST(Session, KillEndsTheShellAndWhatItStartedOnce) {
  Recorder r;
  auto o = open(r);
  ASSERT_TRUE(o.session);
  ASSERT_TRUE(o.session->Write("sleep 600 & echo $!\n"));
  ASSERT_TRUE(r.waitOut("\n"));
  int sleeper;
  {
    std::lock_guard lk(r.mu);
    sleeper = std::stoi(r.out);
  }
  ASSERT_TRUE(running(sleeper));

  o.session->Kill();
  o.session->Kill();
  ASSERT_TRUE(r.waitExit());
  {
    std::lock_guard lk(r.mu);
    EXPECT_EQ(r.exits, 1);
    EXPECT_EQ(r.code, -1);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "signal: killed");
  }
  o.session->Kill();
  EXPECT_FALSE(o.session->Write("echo\n"));

  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (running(sleeper) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(sleeper));
  if (running(sleeper)) ::kill(sleeper, SIGKILL);
}

TEST(Session, KillEndsAWriteThatIsStuckOnAFullPipe) {
  Recorder r;
  auto o = open(r);
  ASSERT_TRUE(o.session);
  ASSERT_TRUE(o.session->Write("sleep 600\n"));  // nothing reads the input any more
  auto session = o.session;
  auto writer = std::async(std::launch::async, [session] { return session->Write(std::string(1 << 20, 'x')); });
  ASSERT_EQ(writer.wait_for(200ms), std::future_status::timeout);  // blocked on the full pipe

  auto killer = std::async(std::launch::async, [session] { session->Kill(); });
  ASSERT_EQ(killer.wait_for(kWait), std::future_status::ready);
  ASSERT_EQ(writer.wait_for(kWait), std::future_status::ready);
  EXPECT_FALSE(writer.get());
  ASSERT_TRUE(r.waitExit());
}

TEST(Session, ChildInheritsOnlyItsThreePipes) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  Recorder r;
  auto o = open(r);
  ASSERT_TRUE(o.session);
  ASSERT_TRUE(o.session->Write("ls /proc/$$/fd; exit 0\n"));
  ASSERT_TRUE(r.waitExit());
  ::close(leaked);
  std::lock_guard lk(r.mu);
  EXPECT_EQ(r.out, "0\n1\n2\n");
  EXPECT_EQ(r.err, "");
}

TEST(Open, StartFailuresAreErrors) {
  Recorder r;
  auto o = shell::Open("pwsh", false, r.onOutput(), r.onExit());
  if (o) {
    EXPECT_EQ(o->name, "powershell");
    o->session->Kill();
    ASSERT_TRUE(r.waitExit());
    GTEST_SKIP() << "pwsh is installed";
  }
  EXPECT_EQ(o.error().message(), "exec: \"pwsh\": executable file not found in $PATH");
}

// The refusal must hold for an unprivileged agent; as root the check runs in a
// child process that gives up its rights first.
TEST(Open, ElevationNeedsAPrivilegedAgent) {
  const std::string want =
      "elevation requires the Velmora agent to run as Administrator or SYSTEM (install it as a service)";
  auto check = [&] {
    auto o = shell::Open("", true, [](std::string_view, std::string) {}, [](int, std::optional<base::Error>) {});
    return !o && o.error().message() == want;
  };
  if (geteuid() != 0) {
    EXPECT_TRUE(check());
    return;
  }
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Recorder r;
  auto o = shell::Open("", true, r.onOutput(), r.onExit());
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->elevated);
  o->session->Kill();
  ASSERT_TRUE(r.waitExit());
}

}  // namespace
