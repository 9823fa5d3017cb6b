#include "shell/shell.hpp"

#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <utility>

#include "shell/process.hpp"

namespace shell {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kChunk = 32 * 1024;
// How long the end of the child may wait for its output pipes to reach end of
// stream: a process it left in the background can hold them open for ever.
constexpr auto kExitGrace = 2s;
// What a stopped pump still hands over from the pipe. More than a pipe holds,
// so the child's last output is kept, but bounded for a leftover process that
// keeps writing.
constexpr std::size_t kDrainLimit = 1024 * 1024;

constexpr std::string_view kElevationRequired =
    "elevation requires the Velmora agent to run as Administrator or SYSTEM (install it as a service)";

// The two pump threads of a session, and how many of them are done.
struct Pumps {
  std::thread out, err;
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;

  void end() {
    std::lock_guard lk(mu);
    ++ended;
    cv.notify_all();
  }
  void join() {
    for (auto* t : {&out, &err})
      if (t->joinable()) t->join();
  }
};

void deliver(const OutputFn& onOutput, std::string_view stream, const std::vector<char>& buf,
             std::size_t n) {
  try {
    onOutput(stream, std::string(buf.data(), n));
  } catch (...) {
    // A failing receiver loses this chunk; it must not end the process.
  }
}

void pump(std::string_view stream, detail::Process& proc, detail::Stream s, const OutputFn& onOutput) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = proc.read(s, buf, true);
    if (!n) {
      if (n.error().kind() == base::ErrorKind::Canceled) break;
      return;
    }
    if (*n == 0) return;
    deliver(onOutput, stream, buf, *n);
  }
  // Stopped: hand over what is already in the pipe.
  for (std::size_t drained = 0; drained < kDrainLimit;) {
    auto n = proc.read(s, buf, false);
    if (!n || *n == 0) return;
    drained += *n;
    deliver(onOutput, stream, buf, *n);
  }
}

std::pair<int, std::optional<base::Error>> exitReport(detail::ExitStatus st) {
  if (st.err) return {-1, std::move(st.err)};
  if (st.code == 0) return {0, std::nullopt};
  return {static_cast<int>(st.code), base::errorf("exit status {}", st.code)};
}

}  // namespace

struct Session::Private {};

namespace detail {

struct Runner {
  static std::thread startPump(std::shared_ptr<Session> self, std::shared_ptr<Pumps> pumps,
                               std::string_view stream, Stream s, OutputFn onOutput) {
    return std::thread([self = std::move(self), pumps = std::move(pumps), stream, s,
                        onOutput = std::move(onOutput)] {
      pump(stream, *self->proc_, s, onOutput);
      pumps->end();
    });
  }

  // Reports the end only after both pumps are done, so no output follows it.
  static void wait(std::shared_ptr<Session> self, std::shared_ptr<Pumps> pumps, ExitFn onExit) {
    Process& proc = *self->proc_;
    proc.waitEnded();
    bool drained;
    {
      std::unique_lock lk(pumps->mu);
      drained = pumps->cv.wait_for(lk, kExitGrace, [&] { return pumps->ended == 2; });
    }
    if (!drained) proc.stopReads();
    pumps->join();
    proc.closeOutputs();
    auto [code, e] = exitReport(proc.reap());
    try {
      onExit(code, std::move(e));
    } catch (...) {
    }
  }

  // A start that failed half way: end the child and the pumps already running.
  static void abandon(Session& s, Pumps& pumps) {
    s.Kill();
    s.proc_->stopReads();
    pumps.join();
    s.proc_->closeOutputs();
    s.proc_->reap();
  }
};

}  // namespace detail

Session::Session(Private, std::unique_ptr<detail::Process> proc) : proc_(std::move(proc)) {}

Session::~Session() = default;

base::Result<void> Session::Write(std::string_view bytes) { return proc_->writeStdin(bytes); }

base::Result<void> Session::CloseStdin() { return proc_->closeStdin(); }

void Session::Kill() {
  std::lock_guard lk(mu_);
  if (closed_) return;
  closed_ = true;
  // The signal goes first: a shell that saw its input close first could exit
  // cleanly before it, and the kill would read as a normal end.
  proc_->kill();
  (void)proc_->closeStdin();
}

int Session::pid() const { return proc_->pid(); }

base::Result<Program> choose(std::string_view requested) {
#ifdef _WIN32
  if (requested == "powershell" || requested == "pwsh")
    return Program{"powershell.exe", {"-NoLogo", "-NoProfile", "-Command", "-"}, "powershell"};
  return Program{"cmd.exe", {}, "cmd"};
#else
  if (requested == "bash") return Program{"bash", {}, "bash"};
  if (requested == "powershell" || requested == "pwsh")
    return Program{"pwsh", {"-NoLogo", "-NoProfile", "-Command", "-"}, "powershell"};
  return Program{"/bin/sh", {}, "sh"};
#endif
}

base::Result<Opened> Open(std::string_view requested, bool elevate, OutputFn onOutput, ExitFn onExit) {
  auto program = choose(requested);
  if (!program) return base::fail(std::move(program.error()));
  const bool elevated = isElevated();
  if (elevate && !elevated) return base::fail(base::Error(std::string(kElevationRequired), base::ErrorKind::Permission));

  auto proc = detail::start(*program);
  if (!proc) return base::fail(std::move(proc.error()));
  auto session = std::make_shared<Session>(Session::Private{}, std::move(*proc));
  auto pumps = std::make_shared<Pumps>();
  try {
    pumps->out = detail::Runner::startPump(session, pumps, "stdout", detail::Stream::Stdout, onOutput);
    pumps->err = detail::Runner::startPump(session, pumps, "stderr", detail::Stream::Stderr, onOutput);
    std::thread(detail::Runner::wait, session, pumps, std::move(onExit)).detach();
  } catch (const std::system_error& e) {
    detail::Runner::abandon(*session, *pumps);
    return base::fail(base::errorf("start shell threads: {}", e.what()));
  }
  return Opened{session, program->name, session->pid(), elevated};
}

}  // namespace shell
