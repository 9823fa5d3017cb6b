// Helpers the load drivers share: loopback ports and what /proc tells of a
// process and of the machine.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace benchsupport {

inline unsigned short freePort() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// True once something accepts on the loopback port (10 s at most).
inline bool waitAccepting(unsigned short port) {
  for (int i = 0; i < 500; ++i) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  return -1;
}

// CPU seconds a process has used, with those of the children it has reaped
// when asked (an ssh server's sessions).
inline double cpuSeconds(pid_t pid, bool reapedChildren = false) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  const int last = reapedChildren ? 17 : 15;  // utime, stime, cutime, cstime are 14 to 17
  double ticks = 0;
  for (int i = 3; i <= last && rest >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A new directory for a run's files, under VELMORA_BENCH_DIR or /var/tmp
// (a real disk, not tmpfs); the run ends when it cannot be made.
inline std::string scratchDir(const std::string& name) {
  const char* root = std::getenv("VELMORA_BENCH_DIR");
  std::string tmpl = std::string(root ? root : "/var/tmp") + "/velmora-" + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  return tmpl;
}

// Busy and total jiffies of all cores, from /proc/stat.
inline std::pair<double, double> machineJiffies() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  in >> cpu;
  double v[10] = {}, total = 0;
  for (double& x : v) {
    in >> x;
    total += x;
  }
  double idle = v[3] + v[4];  // idle and iowait
  return {total - idle, total};
}

}  // namespace benchsupport
