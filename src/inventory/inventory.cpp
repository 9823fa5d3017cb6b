#include "inventory/inventory.hpp"

#include <chrono>
#include <utility>

#include "base/buildinfo.hpp"
#include "base/time.hpp"

namespace inventory {

proto::Inventory Collect() {
  proto::Inventory inv;
  try {
    inv.collected_utc = base::formatRFC3339UTC(std::chrono::system_clock::now());
    inv.os = std::string(base::kAgentOS);
    inv.arch = std::string(base::kAgentArch);
    inv.agent_ver = std::string(base::kAgentVersion);
    inv.cpu_cores = logicalProcessors();
    inv.hostname = hostName();
    inv.logged_user = userName();
    inv.net = collectNet();
  } catch (...) {
    // Out of memory at worst: answer with what was gathered so far.
  }
  augment(inv);
  return inv;
}

void augment(proto::Inventory& inv) {
  try {
    auto q = query();
    if (!q) return;
    // Merged into a copy so that a failure half-way leaves inv untouched.
    proto::Inventory next = inv;
    merge(next, *q);
    inv = std::move(next);
  } catch (...) {
  }
}

void merge(proto::Inventory& inv, const QueryResult& q) {
  if (q.os_version.empty())
    inv.os_version = q.os_caption;
  else if (q.os_caption.empty())
    inv.os_version = q.os_version;  // no caption to put it after
  else
    inv.os_version = q.os_caption + " (" + q.os_version + ")";
  inv.kernel = q.os_version;
  if (!q.cpu.empty()) inv.cpu_model = q.cpu;
  if (q.cores > 0) inv.cpu_cores = q.cores;
  inv.mem_total_bytes = q.mem_total;
  inv.mem_free_bytes = q.mem_free;
  inv.uptime_sec = q.uptime_sec;
  for (const auto& d : q.disks)
    inv.disks.push_back(proto::Disk{.mount = d.mount, .fstype = d.fstype, .total_bytes = d.total, .free_bytes = d.free});
}

base::Result<QueryResult> decodeQuery(std::string_view json) {
  if (json.starts_with("\xEF\xBB\xBF")) json.remove_prefix(3);
  size_t start = json.find_first_not_of(" \t\r\n");
  // A bare null would decode as an empty result and wipe nothing useful in,
  // but it is not the object the query prints.
  if (start == std::string_view::npos || json[start] != '{')
    return base::fail(base::Error("decode inventory query: output is not a JSON object", base::ErrorKind::Parse));
  auto q = base::decodeJson<QueryResult>(json, base::DecodeOptions{.rejectUnknown = false, .rejectTrailing = true});
  if (!q) return base::fail(base::wrap(std::move(q.error()), "decode inventory query"));
  return q;
}

std::string formatMac(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(':');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace inventory
