/*
 * Checks RFC 3339 formatting and parsing in base/time. Times are built as offsets from kBase
 * through at(). Local-zone cases run in TimeZoneTest, which sets TZ for each case and restores the
 * caller's value after the test. Every formatted local string is parsed back and must give the
 * same instant. The parse cases also cover clamping at the ends of the TimePoint range and the
 * exact error kind and message.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>

namespace {

using namespace std::chrono;
using base::TimePoint;

// 2026-12-15T04:21:06Z
constexpr seconds kBase{1797308466};

// duration_cast converts to TimePoint's own duration; e.g. at(500ms) is kBase plus half a second.
TimePoint at(nanoseconds sinceBase) { return TimePoint{duration_cast<TimePoint::duration>(kBase + sinceBase)}; }

// Runs the test body in a chosen time zone and restores the previous one.
class TimeZoneTest : public ::testing::Test {
 protected:
  void setZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  void SetUp() override {
    // An optional, not an empty string, records whether TZ was set at all, so TearDown can unset
    // it instead of setting it to empty.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    // tzset makes the C library reread TZ; without it, later local conversions would keep the zone
    // of the last case.
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(Time, FormatUTCDropsTheFraction) {
  EXPECT_EQ(base::formatRFC3339UTC(at(0ns)), "2026-12-15T04:21:06Z");
  // The fraction is truncated, not rounded: 999999999 ns still prints :06.
  EXPECT_EQ(base::formatRFC3339UTC(at(999999999ns)), "2026-12-15T04:21:06Z");
  // One nanosecond before the epoch prints the previous second, so negative times floor toward the
  // past.
  EXPECT_EQ(base::formatRFC3339UTC(TimePoint{} - 1ns), "1969-12-31T23:59:59Z");
}

TEST_F(TimeZoneTest, FormatLocalNano) {
  struct Case {
    const char* tz;
    nanoseconds offset;
    std::string want;
  };
  // Trailing zeros of the fraction are dropped (500ms gives .5, 120ms gives .12) and a zero offset
  // is written as Z; the CEST rule does not apply in December, so that zone gives +01:00.
  const Case cases[] = {
      {"UTC0", 0ns, "2026-12-15T04:21:06Z"},
      {"UTC0", 500ms, "2026-12-15T04:21:06.5Z"},
      {"UTC0", 120ms, "2026-12-15T04:21:06.12Z"},
      {"UTC0", 1ns, "2026-12-15T04:21:06.000000001Z"},
      {"UTC0", 123456789ns, "2026-12-15T04:21:06.123456789Z"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 500ms, "2026-12-15T05:21:06.5+01:00"},
      {"EST5", 0ns, "2026-12-14T23:21:06-05:00"},
      {"IST-5:30", 0ns, "2026-12-15T09:51:06+05:30"},
  };
  for (const auto& c : cases) {
    setZone(c.tz);
    TimePoint t = at(c.offset);
    std::string s = base::formatRFC3339NanoLocal(t);
    EXPECT_EQ(s, c.want) << c.tz;
    // Parsing the output must return t exactly, all nine fraction digits included.
    auto back = base::parseRFC3339(s);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t) << s;
  }
}

TEST(Time, Parse) {
  struct Case {
    std::string in;
    nanoseconds want;  // after kBase
  };
  const Case cases[] = {
      {"2026-12-15T04:21:06Z", 0ns},
      {"2026-12-15T05:21:06.5+01:00", 500ms},
      {"2026-12-14T23:21:06.000000001-05:00", 1ns},
      {"2026-12-15T04:21:06.123456789+00:00", 123456789ns},
      {"2026-12-15T04:21:07.1-00:00", 1100ms},
  };
  for (const auto& c : cases) {
    auto got = base::parseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, at(c.want)) << c.in;
  }
  auto leap = base::parseRFC3339("2024-02-29T00:00:00Z");
  ASSERT_TRUE(leap);
  EXPECT_EQ(base::formatRFC3339UTC(*leap), "2024-02-29T00:00:00Z");
  // A time before the epoch with a fraction: 23:59:59.5 is 500 ms before TimePoint{}.
  auto early = base::parseRFC3339("1969-12-31T23:59:59.5Z");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, TimePoint{} - 500ms);
}

TEST(Time, FarTimesSaturateInsteadOfWrapping) {
  // The zero time of files written elsewhere, and a "never" expiry.
  struct Case {
    const char* in;
    TimePoint want;
  };
  // Dates outside what TimePoint can hold clamp to min or max instead of overflowing, and
  // formatting the clamped value gives text that parses to the same end.
  for (const auto& c : {Case{"0001-01-01T00:00:00Z", TimePoint::min()}, Case{"9999-12-31T23:59:59Z", TimePoint::max()},
                        Case{"1677-01-01T00:00:00Z", TimePoint::min()}, Case{"2263-01-01T00:00:00Z", TimePoint::max()}}) {
    auto got = base::parseRFC3339(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
    // What is written back reads as the same instant.
    for (const auto& text : {base::formatRFC3339NanoUTC(*got), base::formatRFC3339UTC(*got)}) {
      auto again = base::parseRFC3339(text);
      ASSERT_TRUE(again) << text;
      EXPECT_EQ(*again, c.want) << text;
    }
  }
  // 2262-01-01 is still representable, so it parses to a value below max.
  auto inside = base::parseRFC3339("2262-01-01T00:00:00Z");
  ASSERT_TRUE(inside);
  EXPECT_LT(*inside, TimePoint::max());
}

TEST(Time, ParseErrors) {
  // Each entry breaks one rule: a space or a lowercase t or z, missing seconds, a two-digit year,
  // month 13 or 00, 29 February outside a leap year, hour 24, minute or second 60, an empty or
  // ten-digit fraction, an offset without a colon or with minute 60, and trailing text.
  const std::string bad[] = {
      "",
      "2026-12-15 04:21:06Z",
      "2026-12-15T04:21:06",
      "2026-12-15t04:21:06Z",
      "2026-12-15T04:21:06z",
      "2026-12-15T04:21Z",
      "26-12-15T04:21:06Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T04:60:00Z",
      "2026-12-15T04:21:60Z",
      "2026-12-15T04:21:06.Z",
      "2026-12-15T04:21:06.1234567890Z",
      "2026-12-15T04:21:06+0100",
      "2026-12-15T04:21:06+01:60",
      "2026-12-15T04:21:06Zjunk",
  };
  for (const auto& s : bad) {
    auto got = base::parseRFC3339(s);
    EXPECT_FALSE(got) << s;
    if (!got) {
      EXPECT_EQ(got.error().kind(), base::ErrorKind::Parse);
    }
  }
  auto got = base::parseRFC3339("x");
  ASSERT_FALSE(got);
  // The message quotes the input and the layout, then names the first layout element the input did
  // not match.
  EXPECT_EQ(got.error().message(), R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")");
}

}  // namespace
