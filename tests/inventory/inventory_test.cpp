/*
 * Tests inventory collection. A platform query produces a QueryResult: decodeQuery reads it from
 * the single JSON object the Windows query prints, and queryFrom reads it from Linux system files
 * below a chosen root. merge then folds it into a proto::Inventory that already holds figures
 * gathered elsewhere. Collect and collectNet are checked against the live Linux machine running
 * the tests, with /proc and /sys as the reference. The helpers put and rootDiskMount build a fake
 * root and find the disk the real "/" lives on.
 */
#include "inventory/inventory.hpp"

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/buildinfo.hpp"
#include "base/files.hpp"
#include "base/time.hpp"
#include "support/tempdir.hpp"

namespace {

using inventory::QueryResult;
using testsupport::TempDir;

// ---------------------------------------------------------------- merge

TEST(Merge, FollowsTheRules) {
  // What Collect has before the query: the logical count, a model from
  // elsewhere, figures a failed query must not keep, one disk already there.
  proto::Inventory before;
  before.hostname = "pc";
  before.cpu_cores = 8;
  before.cpu_model = "old";
  before.mem_total_bytes = 5;
  before.uptime_sec = 7;
  before.disks = {{"Z:", "NTFS", 1, 1}};

  // One query shape and the four fields merge should leave for it; memory, uptime and disks stay
  // at their defaults in every row.
  struct Case {
    const char* name;
    std::string caption, version, cpu;
    std::int64_t cores;
    std::string want_os_version, want_kernel, want_cpu_model;
    std::int64_t want_cores;
  };
  // Traced for the first row: caption and version join as "caption (version)", and the version
  // alone also becomes kernel. The empty cpu keeps "old", and cores 0 leave the 8 already there. A
  // caption alone or a version alone becomes os_version by itself.
  const Case cases[] = {
      {"caption and version", "Microsoft Windows 11 Pro", "10.0.22631", "", 0,
       "Microsoft Windows 11 Pro (10.0.22631)", "10.0.22631", "old", 8},
      {"caption without version", "Microsoft Windows 11 Pro", "", "", 0, "Microsoft Windows 11 Pro", "", "old", 8},
      {"version without caption", "", "6.1.0-18-amd64", "", 0, "6.1.0-18-amd64", "6.1.0-18-amd64", "old", 8},
      {"cores zero keeps the logical count", "", "", "Ryzen", 0, "", "", "Ryzen", 8},
      {"negative cores keep the logical count", "", "", "", -1, "", "", "old", 8},
      {"positive cores replace it", "", "", "", 4, "", "", "old", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueryResult q;
    q.os_caption = c.caption;
    q.os_version = c.version;
    q.cpu = c.cpu;
    q.cores = c.cores;
    // A fresh copy per row, so one row's merge never feeds the next.
    proto::Inventory inv = before;
    inventory::merge(inv, q);
    EXPECT_EQ(inv.os_version, c.want_os_version);
    EXPECT_EQ(inv.kernel, c.want_kernel);
    EXPECT_EQ(inv.cpu_model, c.want_cpu_model);
    EXPECT_EQ(inv.cpu_cores, c.want_cores);
    // Memory and uptime come from the query even when it has none.
    EXPECT_EQ(inv.mem_total_bytes, 0u);
    EXPECT_EQ(inv.uptime_sec, 0);
    EXPECT_EQ(inv.hostname, "pc");
    // The query has no disks, so the disk already present comes through untouched, and the
    // hostname is left as it was.
    EXPECT_EQ(inv.disks, before.disks);
  }
}

TEST(Merge, AppendsDisksInOrderAndCopiesFigures) {
  proto::Inventory inv;
  inv.disks = {{"Z:", "", 0, 0}};
  QueryResult q;
  // 16ull << 30 is 17179869184 bytes; the ull suffix keeps the shift in 64 bits.
  q.mem_total = 16ull << 30;
  q.mem_free = 3ull << 30;
  q.uptime_sec = 3600;
  q.disks = {{"C:", "NTFS", 500ull << 30, 100ull << 30}, {"D:", "ReFS", 2, 1}};
  inventory::merge(inv, q);
  EXPECT_EQ(inv.mem_total_bytes, 16ull << 30);
  EXPECT_EQ(inv.mem_free_bytes, 3ull << 30);
  EXPECT_EQ(inv.uptime_sec, 3600);
  // Disks are appended: the disk the inventory already had stays first, then the query's disks in
  // their order, with mount, file system and both sizes carried over.
  const std::vector<proto::Disk> want = {
      {"Z:", "", 0, 0},
      {"C:", "NTFS", 500ull << 30, 100ull << 30},
      {"D:", "ReFS", 2, 1},
  };
  EXPECT_EQ(inv.disks, want);
}

// ---------------------------------------------------------------- the Windows query's output

TEST(DecodeQuery, ReadsThePrintedObject) {
  // As the query prints it: compact, a line end, sizes past 32 bits.
  const std::string oneDisk =
      "{\"os_caption\":\"Microsoft Windows 11 Pro\",\"os_version\":\"10.0.22631\","
      "\"cpu\":\"Intel(R) Core(TM) i7-1165G7 @ 2.80GHz\",\"cores\":4,\"mem_total\":17036652544,"
      "\"mem_free\":6442450944,\"uptime_sec\":93784,"
      "\"disks\":[{\"mount\":\"C:\",\"fstype\":\"NTFS\",\"total\":511101108224,\"free\":123456789012}]}\r\n";
  // The sample ends in CR LF and has sizes such as 511101108224 that need more than 32 bits, so
  // decodeQuery must accept the line end and read full 64-bit numbers.
  auto q = inventory::decodeQuery(oneDisk);
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->os_caption, "Microsoft Windows 11 Pro");
  EXPECT_EQ(q->os_version, "10.0.22631");
  EXPECT_EQ(q->cpu, "Intel(R) Core(TM) i7-1165G7 @ 2.80GHz");
  EXPECT_EQ(q->cores, 4);
  EXPECT_EQ(q->mem_total, 17036652544u);
  EXPECT_EQ(q->mem_free, 6442450944u);
  EXPECT_EQ(q->uptime_sec, 93784);
  ASSERT_EQ(q->disks.size(), 1u);
  EXPECT_EQ(q->disks[0].mount, "C:");
  EXPECT_EQ(q->disks[0].fstype, "NTFS");
  EXPECT_EQ(q->disks[0].total, 511101108224u);
  EXPECT_EQ(q->disks[0].free, 123456789012u);

  // No fixed disk, a byte-order mark in front, a disk without media (null size).
  auto empty = inventory::decodeQuery("\xEF\xBB\xBF{\"os_caption\":\"X\",\"disks\":[]}");
  // A leading UTF-8 byte-order mark is skipped, fields absent from the object keep their defaults,
  // and an empty disks array gives no disks.
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->os_caption, "X");
  EXPECT_TRUE(empty->disks.empty());
  // A JSON null where a string or a size is expected reads as empty or 0 instead of failing the
  // decode.
  auto nullSize = inventory::decodeQuery("{\"disks\":[{\"mount\":\"E:\",\"fstype\":null,\"total\":null,\"free\":null}]}");
  ASSERT_TRUE(nullSize) << nullSize.error().message();
  ASSERT_EQ(nullSize->disks.size(), 1u);
  EXPECT_EQ(nullSize->disks[0].total, 0u);
}

TEST(DecodeQuery, RefusesWhatIsNotTheObject) {
  // Each input must fail. They are empty or blank text, a JSON value that is not an object, and
  // error text in place of JSON. Also a number written as a string, disks as an object instead of
  // an array, a negative size, a second object after the first, and an unterminated object.
  for (const char* bad : {"", "  \r\n", "null", "[]", "Get-CimInstance : Accesso negato",
                          "{\"cores\":\"4\"}", "{\"disks\":{}}", "{\"mem_total\":-1}", "{} {}",
                          "{\"os_caption\":\"X\""}) {
    SCOPED_TRACE(bad);
    auto q = inventory::decodeQuery(bad);
    EXPECT_FALSE(q);
  }
}

// ---------------------------------------------------------------- Linux files

void put(const TempDir& root, const std::string& rel, std::string_view data) {
  // Writes data under the temporary root with mode 0644, creating the parent directories first.
  std::string path = root.file(rel);
  ASSERT_TRUE(base::makeDirs(base::dirOf(path)));
  ASSERT_TRUE(base::writeFile(path, data, 0644));
}

// Two processors sharing one core, one more core, and a second socket.
constexpr std::string_view kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\n"
    "physical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz\nphysical id\t: 1\ncore id\t\t: 0\n\n";

TEST(QueryFrom, ReadsTheSystemFiles) {
  TempDir root;
  // PRETTY_NAME wins over NAME, the comment line is skipped, and the surrounding double quotes are
  // removed.
  put(root, "etc/os-release",
      "NAME=\"Debian GNU/Linux\"\n# comment\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
  // The kernel release, with its line end trimmed, becomes os_version.
  put(root, "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
  put(root, "proc/cpuinfo", kCpuinfo);
  put(root, "proc/meminfo", "MemTotal:       16307232 kB\nMemFree:          812340 kB\nMemAvailable:   9876544 kB\n");
  put(root, "proc/uptime", "350735.97 1226364.02\n");
  // The two mount points expected as disks exist as directories under the root, because each
  // disk's sizes are read from the directory its mount point names.
  ASSERT_TRUE(base::makeDirs(root.file("mnt/dati e foto")));
  ASSERT_TRUE(base::makeDirs(root.file("srv")));
  // Only /dev sources qualify, and the loop device holding squashfs is dropped too. /dev/sda2
  // counts once, at "/", so the later /srv line adds nothing. \040 is the mounts-file escape for a
  // space.
  put(root, "proc/self/mounts",
      "proc /proc proc rw,nosuid 0 0\n"
      "sysfs /sys sysfs rw 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/sda2 / ext4 rw,relatime 0 0\n"
      "/dev/loop0 /snap/core/1 squashfs ro 0 0\n"
      "overlay /var/lib/x overlay rw 0 0\n"
      "/dev/sdb1 /mnt/dati\\040e\\040foto xfs rw 0 0\n"
      "/dev/sda2 /srv ext4 rw,relatime 0 0\n");

  auto q = inventory::queryFrom(root.path());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->os_caption, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(q->os_version, "6.1.0-18-amd64");
  EXPECT_EQ(q->cpu, "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz");
  // Cores are distinct (physical id, core id) pairs. Processors 0 and 1 share (0,0), processor 2
  // is (0,1) and processor 3 is (1,0), so four processors give 3.
  EXPECT_EQ(q->cores, 3);
  // meminfo values are in kB, and mem_free comes from MemAvailable (9876544), not MemFree.
  EXPECT_EQ(q->mem_total, 16307232ull * 1024);
  EXPECT_EQ(q->mem_free, 9876544ull * 1024);
  // The first field of the uptime file, 350735.97, is cut to whole seconds.
  EXPECT_EQ(q->uptime_sec, 350735);
  // Block devices only, each once at its first mount point, the escaped
  // space decoded; sizes are those of the directory the mount point names.
  ASSERT_EQ(q->disks.size(), 2u);
  EXPECT_EQ(q->disks[0].mount, "/");
  EXPECT_EQ(q->disks[0].fstype, "ext4");
  EXPECT_EQ(q->disks[1].mount, "/mnt/dati e foto");
  EXPECT_EQ(q->disks[1].fstype, "xfs");
  for (const auto& d : q->disks) {
    EXPECT_GT(d.total, 0u);
    EXPECT_LE(d.free, d.total);
  }
}

TEST(QueryFrom, FallsBackAndLeavesMissingFieldsEmpty) {
  TempDir root;
  // NAME without PRETTY_NAME, in the alternative location; MemFree without
  // MemAvailable; processors without topology; no kernel, uptime or mounts.
  put(root, "usr/lib/os-release", "NAME='Alpine Linux'\n");
  // Without physical id and core id lines there is no topology, so cores stays 0; the model comes
  // from the first processor block.
  put(root, "proc/cpuinfo", "processor\t: 0\nmodel name\t: ARMv8 Processor\n\nprocessor\t: 1\n\n");
  // With no MemAvailable line, mem_free falls back to MemFree.
  put(root, "proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\n");

  auto q = inventory::queryFrom(root.path());
  ASSERT_TRUE(q) << q.error().message();
  // The os-release under usr/lib is read when etc has none, and single quotes are removed like
  // double ones.
  EXPECT_EQ(q->os_caption, "Alpine Linux");
  EXPECT_EQ(q->os_version, "");
  EXPECT_EQ(q->cpu, "ARMv8 Processor");
  EXPECT_EQ(q->cores, 0);
  EXPECT_EQ(q->mem_total, 2048u * 1024);
  EXPECT_EQ(q->mem_free, 1024u * 1024);
  EXPECT_EQ(q->uptime_sec, 0);
  EXPECT_TRUE(q->disks.empty());

  // Merged, the core count 0 keeps the logical count.
  proto::Inventory inv;
  inv.cpu_cores = 2;
  inventory::merge(inv, *q);
  EXPECT_EQ(inv.cpu_cores, 2);
  // With a caption and no kernel version, os_version is the caption alone.
  EXPECT_EQ(inv.os_version, "Alpine Linux");

  TempDir nothing;
  // A root holding none of the files makes queryFrom fail instead of returning an empty result.
  EXPECT_FALSE(inventory::queryFrom(nothing.path()));
}

// ---------------------------------------------------------------- this machine

// Where the disk of "/" is expected: the first mount point of the block
// device that "/" finally resolves to; empty when "/" is not on one.
std::string rootDiskMount() {
  // Reads the live mounts file to know which disk Collect must list for the root file system.
  auto mounts = base::readFile("/proc/self/mounts");
  if (!mounts) return {};
  struct Mount {
    std::string source, target, type;
  };
  std::vector<Mount> all;
  std::istringstream in(*mounts);
  // Takes the first three fields of each line, then skips up to 65536 characters to the line end.
  for (Mount m; in >> m.source >> m.target >> m.type; in.ignore(1 << 16, '\n')) all.push_back(m);
  std::string source;
  for (const auto& m : all)
    if (m.target == "/") source = m.type == "squashfs" ? "" : m.source;
  if (!source.starts_with("/dev/")) return {};
  for (const auto& m : all)
    if (m.source == source) return m.target;
  return {};
}

TEST(Collect, DescribesThisMachine) {
  proto::Inventory inv = inventory::Collect();
  EXPECT_TRUE(inv.session_id.empty());
  EXPECT_FALSE(inv.hostname.empty());
  EXPECT_EQ(inv.os, "linux");
  EXPECT_EQ(inv.arch, base::kAgentArch);
  EXPECT_EQ(inv.agent_ver, "0.1.0");
  EXPECT_GT(inv.cpu_cores, 0);
  EXPECT_GT(inv.mem_total_bytes, 0u);
  EXPECT_LE(inv.mem_free_bytes, inv.mem_total_bytes);
  EXPECT_FALSE(inv.kernel.empty());
  // os_version is the caption followed by the kernel in parentheses, so it must contain the kernel
  // text.
  EXPECT_THAT(inv.os_version, testing::HasSubstr(inv.kernel));

  // The timestamp must parse as RFC 3339, be in UTC with "Z", carry whole seconds only and lie
  // within a minute of now.
  auto t = base::parseRFC3339(inv.collected_utc);
  ASSERT_TRUE(t) << inv.collected_utc;
  EXPECT_TRUE(inv.collected_utc.ends_with("Z")) << inv.collected_utc;
  EXPECT_EQ(inv.collected_utc.find('.'), std::string::npos) << inv.collected_utc;
  EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *t), std::chrono::minutes(1));

  // Only when "/" sits on a block device is its disk required, and then with a size above zero.
  if (std::string want = rootDiskMount(); !want.empty()) {
    bool found = false;
    for (const auto& d : inv.disks) found = found || (d.mount == want && d.total_bytes > 0);
    EXPECT_TRUE(found) << "the root file system's disk (" << want << ") is not listed";
  }
  for (const auto& d : inv.disks) {
    EXPECT_FALSE(d.mount.empty());
    EXPECT_LE(d.free_bytes, d.total_bytes) << d.mount;
  }
}

TEST(CollectNet, ListsUpInterfacesWithAddressesButNoLoopback) {
  std::set<std::string> names;
  for (const auto& i : inventory::collectNet()) {
    SCOPED_TRACE(i.name);
    // Loopback is left out both by name and by address, and no interface appears twice.
    EXPECT_NE(i.name, "lo");
    EXPECT_TRUE(names.insert(i.name).second) << "listed twice";
    // The kernel's own text of the hardware address, where it has one.
    if (auto sys = base::readFile("/sys/class/net/" + i.name + "/address"); sys && !i.mac.empty()) {
      // The sysfs file holds the address plus a newline, so the listed mac must equal that text
      // exactly.
      EXPECT_EQ(i.mac + "\n", *sys);
    }
    EXPECT_FALSE(i.addrs.empty());
    for (const auto& a : i.addrs) {
      EXPECT_THAT(a, testing::MatchesRegex("[0-9a-f.:]+/[0-9]+"));
      EXPECT_NE(a, "127.0.0.1/8");
      EXPECT_NE(a, "::1/128");
    }
    if (!i.mac.empty()) {
      EXPECT_THAT(i.mac, testing::MatchesRegex("[0-9a-f]{2}(:[0-9a-f]{2})*"));
    }
  }
}

}  // namespace
