// The agent's description of its machine: what the portable interfaces give
// (host name, user, processors, network interfaces) completed by one platform
// query for the operating system, processor, memory, uptime and disks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "proto/records.hpp"

namespace inventory {

// Never fails: what cannot be learnt stays empty. session_id is left empty
// for the caller.
proto::Inventory Collect();

// Interfaces that are up, not loopback and have at least one address.
std::vector<proto::NetIface> collectNet();

// Runs the platform query and merges it; on failure inv is left as it was.
void augment(proto::Inventory& inv);

// What the platform query reports, kept apart from its merge so the merge
// rules can be checked on their own.
struct QueryResult {
  std::string os_caption, os_version, cpu;
  std::int64_t cores = 0;
  std::uint64_t mem_total = 0, mem_free = 0;
  std::int64_t uptime_sec = 0;
  struct QDisk {
    std::string mount, fstype;
    std::uint64_t total = 0, free = 0;

    static constexpr auto jsonFields() {
      return std::tuple{base::jsonField("mount", &QDisk::mount), base::jsonField("fstype", &QDisk::fstype),
                        base::jsonField("total", &QDisk::total), base::jsonField("free", &QDisk::free)};
    }
  };
  std::vector<QDisk> disks;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("os_caption", &QueryResult::os_caption),
                      base::jsonField("os_version", &QueryResult::os_version),
                      base::jsonField("cpu", &QueryResult::cpu),
                      base::jsonField("cores", &QueryResult::cores),
                      base::jsonField("mem_total", &QueryResult::mem_total),
                      base::jsonField("mem_free", &QueryResult::mem_free),
                      base::jsonField("uptime_sec", &QueryResult::uptime_sec),
                      base::jsonField("disks", &QueryResult::disks)};
  }
};

void merge(proto::Inventory& inv, const QueryResult& q);

// The platform query: on Windows the CIM classes through PowerShell, on
// Linux the files under /etc and /proc plus statvfs of the local disks.
base::Result<QueryResult> query();

// The JSON object the Windows query prints (a leading byte-order mark and
// surrounding white space are tolerated).
base::Result<QueryResult> decodeQuery(std::string_view json);

#if !defined(_WIN32)
// The Linux query over the files below root ("" for the running system), so
// tests can point it at fixture files. Mount points are looked up below root
// as well. Fails only when none of the files could be read.
base::Result<QueryResult> queryFrom(const std::string& root);
#endif

// Pieces each platform file supplies or shares.
std::string hostName();
std::string userName();
std::int64_t logicalProcessors();
// "aa:bb:cc:dd:ee:ff"; empty for no bytes.
std::string formatMac(const unsigned char* bytes, std::size_t n);

}  // namespace inventory
