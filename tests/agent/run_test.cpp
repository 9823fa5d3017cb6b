/*
 * Checks pure helpers from the agent library: the reconnect backoff, the control address derived
 * from a server URL, the console banner's box layout, and which config fields the JSON form keeps.
 * Each test calls one helper directly, with no server or agent process, and compares the result
 * with literal values.
 */
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "base/json.hpp"

namespace {

using namespace std::chrono_literals;

// Eight calls with a one-second session give 1, 2, 4, 8, 16, 32, then stay at the cap. A session
// over a minute resets the wait to 1, and doubling resumes from there. A server goodbye keeps it
// at 1.
TEST(Backoff, DoublesToThirtyTwoAndResets) {
  agent::Backoff b;
  std::vector<long> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(b.next(false, 1s).count());
  EXPECT_EQ(waits, (std::vector<long>{1, 2, 4, 8, 16, 32, 32, 32}));
  EXPECT_EQ(b.next(false, 61s).count(), 1);  // a session that lasted over a minute
  EXPECT_EQ(b.next(false, 1s).count(), 2);
  EXPECT_EQ(b.next(true, 5s).count(), 1);  // the server said goodbye
  EXPECT_EQ(b.next(true, 5s).count(), 1);
}

TEST(ControlAddr, DerivedFromTheServerURL) {
  struct Case {
    const char* url;
    const char* addr;
  };
  // Every expected address ends in port 8444, whether or not the URL has a port. A bracketed IPv6
  // host keeps its brackets. A URL with no host, or with no scheme, yields an empty string.
  for (const auto& c : {Case{"https://h.example:8443", "h.example:8444"}, Case{"https://[::1]:8443", "[::1]:8444"},
                        Case{"https://h.example", "h.example:8444"}, Case{"https:///nohost", ""}, Case{"", ""},
                        Case{"h.example:8443", ""}})
    EXPECT_EQ(agent::deriveControlAddr(c.url), c.addr) << c.url;
}

TEST(Banner, BoxStaysAlignedWithLongValues) {
  std::string id(70, 'a');
  std::string text = agent::bannerText(id, "velmora.example:8444");
  std::vector<std::string> lines;
  // Splits on line feeds and drops any text after the last one. The count of 8 therefore includes
  // the leading empty line and needs the banner to end with a line feed.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "");
  auto columns = [](const std::string& s) {
    std::size_t n = 0;
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx). Each box-drawing
    // character takes three bytes but counts as one column.
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(columns(lines[i]), 2u + 63u) << lines[i];
  EXPECT_EQ(lines[1], "  ┌" + [] { std::string r; for (int i = 0; i < 61; ++i) r += "─"; return r; }() + "┐");
  // Only 50 of the 70 'a's fit: 2 indent + 1 border + 2 pad + 8 for "device: " + 50 + 1 space + 1
  // border = 65, the width every line must have.
  EXPECT_EQ(lines[4], "  │  device: " + std::string(50, 'a') + " │");
  EXPECT_EQ(lines[2], "  │  VELMORA — agente di assistenza remota                      │");
}

// Insecure is true, yet the JSON holds only server and state, so it is not part of the JSON form.
// Empty Token and Consent are left out, and they survive a round trip once they are non-empty.
TEST(Config, JSONFormLeavesOutEmptyOptionalFields) {
  agent::Config c;
  c.ServerURL = "https://h:8443";
  c.StateDir = "/var/lib/velmora/agent";
  c.Insecure = true;
  EXPECT_EQ(base::encodeJson(c), R"({"server":"https://h:8443","state":"/var/lib/velmora/agent"})");
  c.Token = "t";
  c.Consent = "auto";
  auto back = base::decodeJson<agent::Config>(base::encodeJson(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Token, "t");
  EXPECT_EQ(back->Consent, "auto");
}

}  // namespace
