// The client's pure text functions: sizes, durations, the inventory report,
// the progress line, and the operator address rule.
#include <gtest/gtest.h>

#include "ctl/ctl.hpp"

namespace {

TEST(CtlText, Conversions) {
  struct {
    std::uint64_t in;
    std::string want;
  } bytes[] = {{0, "0 B"},
               {1023, "1023 B"},
               {1024, "1.0 KiB"},
               {1536, "1.5 KiB"},
               {1'048'575, "1024.0 KiB"},
               {1'073'741'824, "1.0 GiB"},
               {UINT64_MAX, "16.0 EiB"}};
  for (const auto& c : bytes) EXPECT_EQ(ctl::humanBytes(c.in), c.want) << c.in;

  struct {
    std::int64_t in;
    std::string want;
  } durations[] = {{0, "0m"}, {59, "0m"}, {3600, "1h 0m"}, {86399, "23h 59m"}, {90'061, "1g 1h 1m"}};
  for (const auto& c : durations) EXPECT_EQ(ctl::humanDuration(c.in), c.want) << c.in;
}

TEST(CtlText, InventoryReport) {
  proto::Inventory inv;
  inv.hostname = "pc-ufficio";
  inv.collected_utc = "2024-05-01T10:00:00Z";
  inv.os = "windows";
  inv.os_version = "10.0.19045";
  inv.arch = "amd64";
  inv.cpu_model = "Intel i5";
  inv.cpu_cores = 4;
  inv.mem_total_bytes = 8ull << 30;
  inv.mem_free_bytes = 3ull << 29;
  inv.uptime_sec = 90'061;
  inv.logged_user = "PC\\mario";
  inv.agent_ver = "0.1.0";
  inv.disks = {{"C:\\", "NTFS", 100ull << 30, 25ull << 30}, {"Z:", "", 0, 0}};
  inv.net = {{"Ethernet", "aa:bb:cc:dd:ee:ff", {"192.168.1.5/24", "fe80::1/64"}},
             {"Wi-Fi è", "00:11:22:33:44:55", {}}};
  EXPECT_EQ(ctl::inventoryText(inv),
            "== Inventario device pc-ufficio ==\n"
            "  rilevato       2024-05-01T10:00:00Z\n"
            "  OS             windows 10.0.19045\n"
            "  arch           amd64\n"
            "  CPU            Intel i5 (4 core)\n"
            "  RAM            8.0 GiB totale, 1.5 GiB libera\n"
            "  uptime         1g 1h 1m\n"
            "  utente         PC\\mario\n"
            "  agente         0.1.0\n"
            "  dischi:\n"
            "    C:\\    75.0 GiB / 100.0 GiB (75% usato) NTFS\n"
            "    Z:     0 B / 0 B \n"
            "  rete:\n"
            "    Ethernet   192.168.1.5/24, fe80::1/64  [aa:bb:cc:dd:ee:ff]\n"
            "    Wi-Fi è      [00:11:22:33:44:55]\n");

  // Almost nothing known: the header and the CPU line only; the OS line is
  // trimmed away when only the version is blank.
  proto::Inventory bare;
  bare.os = " ";
  EXPECT_EQ(ctl::inventoryText(bare), "== Inventario device  ==\n  CPU             (0 core)\n");
}

TEST(CtlText, InventoryJSONSortsKeys) {
  EXPECT_EQ(ctl::inventoryJSON(R"({"os":"windows","cpu_cores":4,"disks":[{"mount":"C:","free_bytes":1}],"net":[]})"),
            "{\n"
            "  \"cpu_cores\": 4,\n"
            "  \"disks\": [\n"
            "    {\n"
            "      \"free_bytes\": 1,\n"
            "      \"mount\": \"C:\"\n"
            "    }\n"
            "  ],\n"
            "  \"net\": [],\n"
            "  \"os\": \"windows\"\n"
            "}");
  for (std::string_view bad : {"", "[1,2]", "null", "{\"a\":"}) EXPECT_EQ(ctl::inventoryJSON(bad), "null") << bad;
}

TEST(CtlText, ProgressLine) {
  struct {
    std::uint64_t done;
    std::int64_t total;
    double rate;
    std::string want;
  } cases[] = {
      {0, 100, 0, "0 B / 100 B (0%)  0 B/s"},
      {1536, 3072, 1024.9, "1.5 KiB / 3.0 KiB (50%)  1.0 KiB/s"},
      {65'537, 65'537, 2'097'152, "64.0 KiB / 64.0 KiB (100%)  2.0 MiB/s"},
      {0, 0, 0, "0 B / 0 B (100%)  0 B/s"},        // an empty file is complete
      {300, 200, 10, "300 B / 200 B (100%)  10 B/s"},  // a file that grew while sent
      {5'000, -1, 0, "4.9 KiB  0 B/s"},             // size not announced
  };
  for (const auto& c : cases) EXPECT_EQ(ctl::formatProgress(c.done, c.total, c.rate), c.want) << c.want;
}

TEST(CtlText, OperatorAddress) {
  // Only a value without any colon gets the default port, so a bare IPv6
  // address is left as written (and later refused).
  struct {
    std::string in, want;
  } cases[] = {{"relay.example", "relay.example:8445"},
               {"relay.example:9000", "relay.example:9000"},
               {"[::1]:9000", "[::1]:9000"},
               {"::1", "::1"}};
  for (const auto& c : cases) EXPECT_EQ(ctl::operatorAddress(c.in), c.want);
}

TEST(CtlText, DescribeErr) {
  EXPECT_EQ(ctl::describeErr({"error", "", R"({"message":"autenticazione fallita"})"}), "autenticazione fallita");
  EXPECT_EQ(ctl::describeErr({"error", "", R"({"session_id":"s"})"}), "error");
  EXPECT_EQ(ctl::describeErr({"error", "x", "not json"}), "error");
  EXPECT_EQ(ctl::describeErr({"error", "", ""}), "error");
}

}  // namespace
