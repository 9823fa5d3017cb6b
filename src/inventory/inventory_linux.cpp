#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/files.hpp"
#include "inventory/inventory.hpp"

namespace inventory {
namespace {

// cpuinfo of a many-core machine runs to a few hundred kilobytes; anything
// far beyond that is not a file we want to hold.
constexpr size_t kMaxFile = 8 << 20;

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Calls fn(line) for every line of text.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::optional<std::string> readSys(const std::string& root, std::string_view path) {
  auto data = base::readFileBounded(root + std::string(path), kMaxFile);
  if (!data) return std::nullopt;
  return std::move(*data);
}

// A value of os-release: shell-like, optionally quoted, backslash escapes
// inside double quotes.
std::string unquoteOsRelease(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
  v = v.substr(1, v.size() - 2);
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) ++i;
    out.push_back(v[i]);
  }
  return out;
}

std::string osCaption(std::string_view text) {
  std::string pretty, name;
  eachLine(text, [&](std::string_view line) {
    line = trim(line);
    size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) return;
    std::string_view key = line.substr(0, eq);
    if (key == "PRETTY_NAME") pretty = unquoteOsRelease(line.substr(eq + 1));
    else if (key == "NAME") name = unquoteOsRelease(line.substr(eq + 1));
  });
  return pretty.empty() ? name : pretty;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p == s.data()) return std::nullopt;
  return v;
}

void parseCpuinfo(std::string_view text, QueryResult& q) {
  std::set<std::pair<std::string, std::string>> cores;
  std::optional<std::string> physical, core;
  bool haveModel = false;
  auto endBlock = [&] {
    if (physical && core) cores.emplace(*physical, *core);
    physical.reset();
    core.reset();
  };
  eachLine(text, [&](std::string_view line) {
    if (trim(line).empty()) return endBlock();
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (key == "model name" && !haveModel) {
      q.cpu = std::string(value);
      haveModel = true;
    } else if (key == "physical id") {
      physical = std::string(value);
    } else if (key == "core id") {
      core = std::string(value);
    }
  });
  endBlock();
  q.cores = static_cast<std::int64_t>(cores.size());
}

void parseMeminfo(std::string_view text, QueryResult& q) {
  std::optional<std::uint64_t> total, available, free;
  eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view key = line.substr(0, colon);
    std::string_view rest = trim(line.substr(colon + 1));
    auto n = parseNumber<std::uint64_t>(rest);
    if (!n) return;
    std::uint64_t bytes = rest.ends_with("kB") ? *n * 1024 : *n;
    if (key == "MemTotal") total = bytes;
    else if (key == "MemAvailable") available = bytes;
    else if (key == "MemFree") free = bytes;
  });
  q.mem_total = total.value_or(0);
  q.mem_free = available ? *available : free.value_or(0);
}

// Mount fields write space, tab, newline and backslash as \ooo.
std::string unescapeMount(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view oct = s.substr(i + 1, 3);
      if (oct.find_first_not_of("01234567") == std::string_view::npos) {
        out.push_back(static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Local block-device file systems, each device once at its first mount point.
void parseMounts(std::string_view text, const std::string& root, QueryResult& q) {
  std::set<std::string> seen;
  eachLine(text, [&](std::string_view line) {
    std::vector<std::string_view> f;
    size_t pos = 0;
    while (f.size() < 3) {
      size_t b = line.find_first_not_of(' ', pos);
      if (b == std::string_view::npos) break;
      size_t e = line.find(' ', b);
      f.push_back(line.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
      if (e == std::string_view::npos) break;
      pos = e;
    }
    if (f.size() < 3) return;
    std::string source = unescapeMount(f[0]);
    // squashfs images are read-only packages on loop devices, not disks.
    if (!source.starts_with("/dev/") || f[2] == "squashfs") return;
    if (!seen.insert(source).second) return;
    std::string mount = unescapeMount(f[1]);
    struct statvfs st {};
    if (::statvfs((root + mount).c_str(), &st) != 0) return;
    q.disks.push_back({.mount = mount,
                       .fstype = std::string(f[2]),
                       .total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize,
                       .free = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize});
  });
}

int maskBits(const unsigned char* mask, size_t n) {
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    int ones = std::countl_one(mask[i]);
    bits += ones;
    if (ones < 8) break;
  }
  return bits;
}

// "addr/prefix", or empty for families other than IPv4 and IPv6.
std::string prefixText(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  int bits = 0;
  if (addr->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(addr);
    if (!::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return {};
    bits = 32;
    if (mask) bits = maskBits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr), 4);
  } else if (addr->sa_family == AF_INET6) {
    // The address alone: a link-local scope is not part of the prefix text.
    auto* a = reinterpret_cast<const sockaddr_in6*>(addr);
    if (!::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return {};
    bits = 128;
    if (mask) bits = maskBits(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr), 16);
  } else {
    return {};
  }
  return std::string(buf) + "/" + std::to_string(bits);
}

}  // namespace

base::Result<QueryResult> queryFrom(const std::string& root) {
  QueryResult q;
  bool any = false;
  auto osRelease = readSys(root, "/etc/os-release");
  if (!osRelease) osRelease = readSys(root, "/usr/lib/os-release");
  if (osRelease) {
    any = true;
    q.os_caption = osCaption(*osRelease);
  }
  if (auto r = readSys(root, "/proc/sys/kernel/osrelease")) {
    any = true;
    q.os_version = std::string(trim(*r));
  }
  if (auto c = readSys(root, "/proc/cpuinfo")) {
    any = true;
    parseCpuinfo(*c, q);
  }
  if (auto m = readSys(root, "/proc/meminfo")) {
    any = true;
    parseMeminfo(*m, q);
  }
  if (auto u = readSys(root, "/proc/uptime")) {
    any = true;
    std::string_view t = trim(*u);
    q.uptime_sec = parseNumber<std::int64_t>(t.substr(0, t.find_first_of(". "))).value_or(0);
  }
  if (auto m = readSys(root, "/proc/self/mounts")) {
    any = true;
    parseMounts(*m, root, q);
  }
  if (!any) return base::failf("inventory: nothing readable below {}", root.empty() ? "/" : root);
  return q;
}

base::Result<QueryResult> query() {
  auto q = queryFrom("");
  if (!q) q = QueryResult{};
  // /proc may be missing in a sandbox; the kernel still answers uname.
  if (q->os_version.empty()) {
    struct utsname u {};
    if (::uname(&u) == 0) q->os_version = u.release;
  }
  return q;
}

std::vector<proto::NetIface> collectNet() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<proto::NetIface> ifaces;
  auto entry = [&](std::string_view name) -> proto::NetIface& {
    // IPv4 addresses with a label come as "eth0:1"; they belong to eth0.
    if (size_t colon = name.find(':'); colon != std::string_view::npos)
      for (auto& i : ifaces)
        if (i.name == name.substr(0, colon)) return i;
    for (auto& i : ifaces)
      if (i.name == name) return i;
    proto::NetIface& added = ifaces.emplace_back();
    added.name = name;
    return added;
  };
  try {
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      proto::NetIface& i = entry(a->ifa_name);
      if (a->ifa_addr == nullptr) continue;
      if (a->ifa_addr->sa_family == AF_PACKET) {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        i.mac = formatMac(ll->sll_addr, std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr));
      } else if (std::string p = prefixText(a->ifa_addr, a->ifa_netmask); !p.empty()) {
        i.addrs.push_back(std::move(p));
      }
    }
  } catch (...) {
    ifaces.clear();
  }
  ::freeifaddrs(list);
  std::erase_if(ifaces, [](const proto::NetIface& i) { return i.addrs.empty(); });
  return ifaces;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string userName() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  for (;;) {
    passwd pw{};
    passwd* found = nullptr;
    int err = ::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found);
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || pw.pw_name == nullptr) return {};
    return pw.pw_name;
  }
}

std::int64_t logicalProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

}  // namespace inventory
