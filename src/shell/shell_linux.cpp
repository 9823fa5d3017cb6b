#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "shell/process.hpp"

extern char** environ;

namespace shell {

bool isElevated() { return geteuid() == 0; }

namespace detail {

namespace {

// "op: reason".
base::Error opError(std::string_view op, int err) {
  return base::wrap(base::fromErrorCode(std::error_code(err, std::generic_category())), op);
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A close-on-exec pipe whose ends are above the standard descriptors, so that
// placing them on 0, 1 and 2 in the child never overwrites one another.
base::Result<void> makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(opError("pipe", errno));
  for (int i = 0; i < 2; ++i) {
    if (fds[i] > 2) continue;
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 3);
    int err = errno;
    ::close(fds[i]);
    fds[i] = moved;
    if (moved < 0) {
      closeFd(fds[0]);
      closeFd(fds[1]);
      return base::fail(opError("pipe", err));
    }
  }
  return {};
}

bool executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return base::fail(base::Error(fmt::format("exec: \"{}\": executable file not found in $PATH", name),
                                base::ErrorKind::NotExist));
}

// Waits until fd has the events or wake was signalled; true when woken.
base::Result<bool> waitFor(int fd, short events, int wake) {
  pollfd p[2] = {{wake, POLLIN, 0}, {fd, events, 0}};
  for (;;) {
    if (::poll(p, 2, -1) >= 0) break;
    if (errno != EINTR) return base::fail(opError("poll", errno));
  }
  if (p[0].revents) return true;
  return false;
}

void signalWake(int fd) {
  std::uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// A write that fails with EPIPE, rather than ending the process with SIGPIPE,
// when the child has gone: the signal is blocked for this thread during the
// write and a SIGPIPE it raised is taken back.
ssize_t writeNoSigpipe(int fd, const char* data, std::size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE);
  ssize_t w = ::write(fd, data, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

class PosixProcess final : public Process {
 public:
  PosixProcess(pid_t pid, int in, int out, int err, int wakeIn, int wakeOut)
      : pid_(pid), in_(in), out_{out, err}, wakeIn_(wakeIn), wakeOut_(wakeOut) {}

  ~PosixProcess() override {
    {
      std::lock_guard lk(stateMu_);
      if (!reaped_) {
        ::kill(-pid_, SIGKILL);
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }
    closeFd(in_);
    closeFd(out_[0]);
    closeFd(out_[1]);
    closeFd(wakeIn_);
    closeFd(wakeOut_);
  }

  int pid() const override { return pid_; }

  base::Result<void> writeStdin(std::string_view bytes) override {
    std::lock_guard lk(inMu_);
    while (!bytes.empty()) {
      if (in_ < 0) return base::fail(closedError("write"));
      auto woken = waitFor(in_, POLLOUT, wakeIn_);
      if (!woken) return base::fail(std::move(woken.error()));
      if (*woken) return base::fail(closedError("write"));
      ssize_t w = writeNoSigpipe(in_, bytes.data(), bytes.size());
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::fail(base::fromErrno("write", "stdin", errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(w));
    }
    return {};
  }

  base::Result<void> closeStdin() override {
    if (closingIn_.exchange(true)) return base::fail(closedError("close"));
    signalWake(wakeIn_);  // a write blocked on a full pipe gives up
    std::lock_guard lk(inMu_);
    closeFd(in_);
    return {};
  }

  base::Result<std::size_t> read(Stream s, std::span<char> buf, bool wait) override {
    int fd = out_[s == Stream::Stdout ? 0 : 1];
    if (fd < 0) return base::fail(base::Error("read: file already closed", base::ErrorKind::Closed));
    for (;;) {
      if (wait) {
        auto woken = waitFor(fd, POLLIN, wakeOut_);
        if (!woken) return base::fail(std::move(woken.error()));
        if (*woken) return base::fail(base::Error("read: stopped", base::ErrorKind::Canceled));
      } else {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::size_t{0};
      }
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return base::fail(opError("read", errno));
    }
  }

  void stopReads() override { signalWake(wakeOut_); }

  void closeOutputs() override {
    closeFd(out_[0]);
    closeFd(out_[1]);
  }

  void waitEnded() override {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }

  ExitStatus reap() override {
    std::lock_guard lk(stateMu_);
    if (reaped_) return {-1, base::Error("wait: already waited for")};
    reaped_ = true;
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    if (r < 0) return {-1, opError("wait", errno)};
    if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
    if (WIFSIGNALED(status)) {
      const char* d = sigdescr_np(WTERMSIG(status));
      std::string name = d ? d : fmt::format("signal {}", WTERMSIG(status));
      if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
      std::string text = "signal: " + name;
      if (WCOREDUMP(status)) text += " (core dumped)";
      return {-1, base::Error(std::move(text))};
    }
    return {-1, base::Error("wait: no exit status")};
  }

  void kill() override {
    std::lock_guard lk(stateMu_);
    // Until reaped, the pid still names this child and its process group,
    // so the signal cannot reach an unrelated process.
    if (!reaped_) ::kill(-pid_, SIGKILL);
  }

 private:
  static base::Error closedError(std::string_view op) {
    return base::Error(fmt::format("{} stdin: file already closed", op), base::ErrorKind::Closed);
  }

  const pid_t pid_;
  std::mutex inMu_;  // one writer at a time; the descriptor stays open while it writes
  int in_;
  std::atomic<bool> closingIn_{false};
  int out_[2];
  int wakeIn_, wakeOut_;
  std::mutex stateMu_;
  bool reaped_ = false;
};

// Descriptors that are closed again unless handed over.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int& fd : fds) closeFd(fd);
  }
};

}  // namespace

base::Result<std::unique_ptr<Process>> start(const Program& program) {
  auto path = lookPath(program.path);
  if (!path) return base::fail(std::move(path.error()));

  int in[2], out[2], err[2];
  Fds owned;
  for (int* p : {in, out, err}) {
    if (auto r = makePipe(p); !r) return base::fail(std::move(r.error()));
    owned.fds.push_back(p[0]);
    owned.fds.push_back(p[1]);
  }
  int wakeIn = ::eventfd(0, EFD_CLOEXEC);
  if (wakeIn < 0) return base::fail(opError("eventfd", errno));
  owned.fds.push_back(wakeIn);
  int wakeOut = ::eventfd(0, EFD_CLOEXEC);
  if (wakeOut < 0) return base::fail(opError("eventfd", errno));
  owned.fds.push_back(wakeOut);
  // Our end of the input never blocks, so a write can be woken by closeStdin.
  if (::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK) != 0)
    return base::fail(opError("fcntl", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // Nothing else of this process (sockets, key files) reaches the shell.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that kill reaches whatever the shell started.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args{program.path};
  args.insert(args.end(), program.args.begin(), program.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::fail(base::fromErrno("fork/exec", *path, rc));

  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  owned.fds.clear();
  return std::make_unique<PosixProcess>(pid, in[1], out[0], err[0], wakeIn, wakeOut);
}

}  // namespace detail
}  // namespace shell
