// File transfer through the real system against scp, in the same run: a
// generated, incompressible file goes up with `velmora ctl push` and comes
// back with `velmora ctl pull` through `velmora server serve` and a really
// enrolled `velmora agent`, then up and back with scp to a private sshd of
// this machine on loopback. Prints MB/s of each (wall time of the whole
// command, connection set-up included), the ratios ctl/scp, the peak memory
// of the ctl processes and of the agent, and checks every copy by SHA-256.
// Everything lives under /var/tmp (the disk, not tmpfs; or VELMORA_BENCH_DIR)
// and is removed at the end. Needs root (sshd, /run/sshd) and /usr/sbin/sshd
// from scripts/setup.sh.
//
//   bench_transfer [megabytes=1000]
//
// VELMORA_BIN in the environment names another velmora binary to measure.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "support.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pki/pki.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using benchsupport::cpuSeconds;
using benchsupport::freePort;
using benchsupport::machineJiffies;
using benchsupport::statusKiB;
using benchsupport::waitAccepting;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The last n lines of a file.
std::string tail(const std::string& path, int n) {
  std::string text = slurp(path);
  std::size_t at = text.size();
  if (at && text[at - 1] == '\n') --at;
  while (n-- > 0 && at != std::string::npos && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos || at == 0 ? text : text.substr(at + 1);
}

// Starts argv[0] with stdout and stderr into `log`.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

struct Run {
  int status = -1;
  double secs = 0;
  long maxRssKiB = 0;  // of the command itself (wait4)
  double cpuSecs = 0;  // of the command and the children it waited for
};

// Runs a command to its end, or kills it after `limit`.
Run runTimed(const std::vector<std::string>& argv, const std::string& log, std::chrono::seconds limit = 900s) {
  Run r;
  auto t0 = Clock::now();
  pid_t pid = spawn(argv, log);
  int st = 0;
  rusage ru{};
  pid_t done = 0;
  while ((done = wait4(pid, &st, WNOHANG, &ru)) == 0) {
    if (Clock::now() - t0 > limit) kill(pid, SIGKILL);
    std::this_thread::sleep_for(2ms);
  }
  if (done == pid) {
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.maxRssKiB = ru.ru_maxrss;
    auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    r.cpuSecs = sec(ru.ru_utime) + sec(ru.ru_stime);
  }
  r.secs = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

// The largest VmRSS of a process while it is being watched.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid)
      : pid_(pid), thread_([this] {
          while (!stop_) {
            long v = statusKiB(pid_, "VmRSS");
            if (v > peak_) peak_ = v;
            std::this_thread::sleep_for(20ms);
          }
        }) {}
  long finish() {
    stop_ = true;
    thread_.join();
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> peak_ = 0;
  std::thread thread_;
};

struct Measured {
  Run run;
  double cpuSecs = 0;       // the command, its children and the long-running peers
  double otherCpuSecs = 0;  // everything else on the machine meanwhile
  long peakRssKiB = 0;      // of the watched peer
  std::vector<double> peerCpuSecs;
};

// Runs one transfer command. `peers` are the running processes it talks to
// (their CPU counts as the transfer's); `watch` is sampled for memory.
Measured measure(const std::vector<std::string>& argv, const std::string& log, const std::vector<pid_t>& peers,
                 pid_t watch) {
  // Each transfer starts with nothing of the previous one still to be written.
  ::sync();
  Measured m;
  std::vector<double> peers0;
  for (pid_t p : peers) peers0.push_back(cpuSeconds(p, true));
  auto machine0 = machineJiffies();
  std::optional<RssWatch> w;
  if (watch > 0) w.emplace(watch);
  m.run = runTimed(argv, log);
  if (w) m.peakRssKiB = w->finish();
  // A finished session of sshd is counted once sshd has reaped it.
  std::this_thread::sleep_for(200ms);
  auto machine1 = machineJiffies();
  m.cpuSecs = m.run.cpuSecs;
  for (std::size_t i = 0; i < peers.size(); ++i) {
    m.peerCpuSecs.push_back(cpuSeconds(peers[i], true) - peers0[i]);
    m.cpuSecs += m.peerCpuSecs.back();
  }
  double busy = (machine1.first - machine0.first) / static_cast<double>(sysconf(_SC_CLK_TCK));
  m.otherCpuSecs = std::max(0.0, busy - m.cpuSecs);
  return m;
}

// Incompressible content from a fast generator, written in 1 MiB blocks.
bool writeRandomFile(const std::string& path, std::uint64_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::vector<std::uint64_t> block((1 << 20) / 8);
  std::uint64_t x = 0x9e3779b97f4a7c15ull ^ bytes;
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& v : block) {  // splitmix64
      std::uint64_t z = (x += 0x9e3779b97f4a7c15ull);
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      v = z ^ (z >> 31);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes - done, block.size() * 8));
    if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
      ::close(fd);
      return false;
    }
    done += n;
  }
  return ::close(fd) == 0;
}

std::string sha256File(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "(missing)";
  pki::Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) break;
    h.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return h.hex();
}

bool waitLog(const std::string& path, std::string_view text, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (slurp(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(20ms);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The cipher ssh negotiated, from its -v output.
std::string sshCipher(const std::string& log) {
  std::string text = slurp(log);
  auto at = text.find("kex: client->server cipher: ");
  if (at == std::string::npos) return "?";
  at += std::string_view("kex: client->server cipher: ").size();
  return text.substr(at, text.find(' ', at) - at);
}

double mbps(std::uint64_t bytes, double secs) { return static_cast<double>(bytes) / 1e6 / secs; }

// Everything the run started, stopped and removed on every way out.
struct Cleanup {
  std::string dir;
  pid_t server = -1, agent = -1, sshd = -1;
  bool madePrivsepDir = false;
  ~Cleanup() {
    stop(agent);
    stop(server);
    stop(sshd);
    std::error_code ec;
    if (madePrivsepDir) std::filesystem::remove("/run/sshd", ec);
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// A private sshd on 127.0.0.1:port with its own host key, accepting only the
// freshly made client key. Returns its pid, or -1.
pid_t startSshd(Cleanup& c, const std::string& sshDir, unsigned short port) {
  if (access("/usr/sbin/sshd", X_OK) != 0) {
    std::fprintf(stderr, "no /usr/sbin/sshd: scripts/setup.sh installs it\n");
    return -1;
  }
  std::filesystem::create_directories(sshDir);
  for (const char* name : {"host_key", "client_key"}) {
    std::string key = sshDir + "/" + name;
    Run r = runTimed({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key}, sshDir + "/keygen.log");
    if (r.status != 0) {
      std::fprintf(stderr, "ssh-keygen failed: %s\n", slurp(sshDir + "/keygen.log").c_str());
      return -1;
    }
  }
  std::filesystem::copy_file(sshDir + "/client_key.pub", sshDir + "/authorized_keys");
  chmod((sshDir + "/authorized_keys").c_str(), 0600);
  // StrictModes off: the keys sit under /var/tmp, which is world-writable.
  std::ofstream(sshDir + "/sshd_config") << "ListenAddress 127.0.0.1\n"
                                         << "HostKey " << sshDir << "/host_key\n"
                                         << "PidFile " << sshDir << "/sshd.pid\n"
                                         << "AuthorizedKeysFile " << sshDir << "/authorized_keys\n"
                                         << "PubkeyAuthentication yes\n"
                                         << "PasswordAuthentication no\n"
                                         << "KbdInteractiveAuthentication no\n"
                                         << "PermitRootLogin prohibit-password\n"
                                         << "StrictModes no\n"
                                         << "UsePAM no\n"
                                         << "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // sshd refuses to start without its privilege separation directory.
  std::error_code ec;
  if (!std::filesystem::exists("/run/sshd")) {
    c.madePrivsepDir = std::filesystem::create_directory("/run/sshd", ec);
    chmod("/run/sshd", 0755);
  }
  pid_t pid = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", sshDir + "/sshd_config", "-p", std::to_string(port)},
                    sshDir + "/sshd.log");
  c.sshd = pid;
  if (!waitAccepting(port)) {
    std::fprintf(stderr, "sshd did not start: %s\n", slurp(sshDir + "/sshd.log").c_str());
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  long megabytes = argc > 1 ? std::atol(argv[1]) : 1000;
  if (megabytes < 1) {
    std::fprintf(stderr, "usage: bench_transfer [megabytes=1000]\n");
    return 2;
  }
  const std::uint64_t bytes = static_cast<std::uint64_t>(megabytes) * 1'000'000;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  Cleanup c;
  c.dir = benchsupport::scratchDir("bench-transfer");
  const std::string& dir = c.dir;
  const std::string data = dir + "/data", src = dir + "/source.bin";

  auto g0 = Clock::now();
  if (!writeRandomFile(src, bytes)) {
    std::perror("write source file");
    return 1;
  }
  const std::string want = sha256File(src);
  std::printf("source: %ld MB of generated data (%.1f s to write and hash)\n", megabytes,
              std::chrono::duration<double>(Clock::now() - g0).count());

  // The server, with one enrollment token written into its store beforehand.
  auto ca = pki::LoadOrCreateCA(data);
  if (!ca) {
    std::fprintf(stderr, "CA: %s\n", ca.error().message().c_str());
    return 1;
  }
  store::StoreData sd;
  store::EnrollToken tok;
  tok.token = fmt::format("{:048x}", 0xbe7c4u);
  tok.label = "bench";
  tok.created_at = std::chrono::system_clock::now();
  tok.expires_at = tok.created_at + 1h;
  sd.tokens.emplace(tok.token, tok);
  if (auto w = base::writeFileAtomic(data + "/state.json", base::encodeJsonIndented(sd), 0600); !w) {
    std::fprintf(stderr, "state.json: %s\n", w.error().message().c_str());
    return 1;
  }
  const std::string bin = getenv("VELMORA_BIN") ? getenv("VELMORA_BIN") : VELMORA_BIN;
  const std::string adminToken = "bench-admin-token-0123456789abcdef";
  unsigned short enroll = freePort(), control = freePort(), oper = freePort();
  const std::string enrollAddr = "127.0.0.1:" + std::to_string(enroll),
                    controlAddr = "127.0.0.1:" + std::to_string(control),
                    operAddr = "127.0.0.1:" + std::to_string(oper);
  c.server = spawn({bin, "server", "serve", "-data", data, "-enroll-addr", enrollAddr, "-control-addr", controlAddr,
                    "-operator-addr", operAddr, "-admin-token", adminToken},
                   dir + "/server.log");
  if (!waitAccepting(enroll) || !waitAccepting(control) || !waitAccepting(oper)) {
    std::fprintf(stderr, "server did not start: %s\n", slurp(dir + "/server.log").c_str());
    return 1;
  }
  const std::string pin = pki::Fingerprint(slurp(data + "/server.crt"));

  // A real agent, enrolled with that token.
  c.agent = spawn({bin, "agent", "-server", "https://" + enrollAddr, "-control", controlAddr, "-state", dir + "/agent",
                   "-token", tok.token, "-pin", pin},
                  dir + "/agent.log");
  if (!waitLog(dir + "/agent.log", "connected to Velmora server as device", 30s)) {
    std::fprintf(stderr, "agent did not connect: %s\n", slurp(dir + "/agent.log").c_str());
    return 1;
  }
  std::string device = slurp(dir + "/agent/device.id");
  while (!device.empty() && (device.back() == '\n' || device.back() == ' ')) device.pop_back();
  long agentIdle = statusKiB(c.agent, "VmRSS");

  auto ctl = [&](const std::string& sub, const std::string& from, const std::string& to) {
    std::vector<std::string> a = {bin,        "ctl",     sub,    "-server", operAddr, "-pin", pin, "-admin-token",
                                  adminToken, "-device", device, from,      to};
    return measure(a, dir + "/ctl-" + sub + ".log", {c.server, c.agent}, c.agent);
  };

  // The private sshd and the scp commands.
  unsigned short sshPort = freePort();
  const std::string sshDir = dir + "/ssh";
  if (startSshd(c, sshDir, sshPort) < 0) return 1;
  passwd* pw = getpwuid(getuid());
  const std::string user = pw ? pw->pw_name : "root";
  auto scp = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::vector<std::string> a = {"/usr/bin/scp", "-v",
                                  "-i",           sshDir + "/client_key",
                                  "-P",           std::to_string(sshPort),
                                  "-o",           "BatchMode=yes",
                                  "-o",           "StrictHostKeyChecking=no",
                                  "-o",           "UserKnownHostsFile=/dev/null",
                                  from,           to};
    return measure(a, dir + "/scp-" + name + ".log", {c.sshd}, -1);
  };
  const std::string remoteHost = user + "@127.0.0.1:";

  Measured ctlPush = ctl("push", src, dir + "/agent-copy.bin");
  Measured scpPush = scp("push", src, remoteHost + dir + "/scp-copy.bin");
  Measured ctlPull = ctl("pull", dir + "/agent-copy.bin", dir + "/pulled.bin");
  Measured scpPull = scp("pull", remoteHost + dir + "/scp-copy.bin", dir + "/scp-pulled.bin");
  long agentHWM = statusKiB(c.agent, "VmHWM"), serverHWM = statusKiB(c.server, "VmHWM");

  bool ok = true;
  auto report = [&](const char* what, const Run& r, const std::string& log) {
    if (r.status == 0) return;
    ok = false;
    std::printf("%s failed with status %d after %.1f s: %s\n", what, r.status, r.secs, slurp(log).c_str());
    if (std::string_view(what).starts_with("ctl"))
      std::printf("server log ends with:\n%s\nagent log ends with:\n%s\n", tail(dir + "/server.log", 5).c_str(),
                  tail(dir + "/agent.log", 5).c_str());
  };
  report("ctl push", ctlPush.run, dir + "/ctl-push.log");
  report("scp push", scpPush.run, dir + "/scp-push.log");
  report("ctl pull", ctlPull.run, dir + "/ctl-pull.log");
  report("scp pull", scpPull.run, dir + "/scp-pull.log");
  struct Copy {
    const char* name;
    std::string path;
  };
  for (const Copy& cp : {Copy{"ctl push", dir + "/agent-copy.bin"}, Copy{"ctl pull", dir + "/pulled.bin"},
                         Copy{"scp push", dir + "/scp-copy.bin"}, Copy{"scp pull", dir + "/scp-pulled.bin"}}) {
    std::string got = sha256File(cp.path);
    if (got != want) {
      ok = false;
      std::printf("%s: copy differs: sha256 %s, source %s\n", cp.name, got.c_str(), want.c_str());
    }
  }

  auto line = [&](const char* what, const Measured& v, const Measured& ref) {
    if (v.run.status != 0 || ref.run.status != 0) {
      std::printf("%s: FAILED (ctl status %d after %.2f s, scp status %d after %.2f s): no ratio\n", what, v.run.status,
                  v.run.secs, ref.run.status, ref.run.secs);
      return;
    }
    double ours = mbps(bytes, v.run.secs), theirs = mbps(bytes, ref.run.secs);
    std::printf(
        "%s: ctl %.0f MB/s (%.2f s, %.1f CPU-s), scp %.0f MB/s (%.2f s, %.1f CPU-s): ratio %.2f (target >= "
        "0.5); other processes meanwhile %.1f / %.1f CPU-s\n",
        what, ours, v.run.secs, v.cpuSecs, theirs, ref.run.secs, ref.cpuSecs, ours / theirs, v.otherCpuSecs,
        ref.otherCpuSecs);
  };
  line("push", ctlPush, scpPush);
  line("pull", ctlPull, scpPull);
  std::printf("CPU-s of ctl / server / agent: push %.1f / %.1f / %.1f, pull %.1f / %.1f / %.1f\n", ctlPush.run.cpuSecs,
              ctlPush.peerCpuSecs[0], ctlPush.peerCpuSecs[1], ctlPull.run.cpuSecs, ctlPull.peerCpuSecs[0],
              ctlPull.peerCpuSecs[1]);
  std::printf(
      "memory: ctl peak RSS %ld KiB push, %ld KiB pull (scp %ld / %ld KiB); agent RSS %ld KiB idle, "
      "peak %ld KiB during push, %ld KiB during pull, VmHWM %ld KiB; server VmHWM %ld KiB\n",
      ctlPush.run.maxRssKiB, ctlPull.run.maxRssKiB, scpPush.run.maxRssKiB, scpPull.run.maxRssKiB, agentIdle,
      ctlPush.peakRssKiB, ctlPull.peakRssKiB, agentHWM, serverHWM);
  std::printf(
      "CPU-s: all processes of the transfer (ctl, server and agent; scp, ssh, sshd and sftp-server) on %ld "
      "cores; scp cipher %s; all four copies %s the source (sha256 %.16s...)\n",
      sysconf(_SC_NPROCESSORS_ONLN), sshCipher(dir + "/scp-push.log").c_str(),
      ok ? "identical to" : "NOT all identical to", want.c_str());
  return ok ? 0 : 1;
}
