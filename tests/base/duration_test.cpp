/*
 * Table tests pin the text grammar of base::parseDuration and base::formatDuration: accepted
 * inputs with their exact nanosecond values, rejected inputs with their exact messages and the
 * Parse error kind, and the formatted text for chosen values. The Format test also feeds each
 * expected string back to the parser, so the two functions must stay inverse over every formatted
 * case, including both int64 extremes.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The int64 extremes: kMax reads as 2562047h47m16.854775807s, and kMin is one nanosecond further
// from zero, so only a negative input can reach it.
constexpr nanoseconds kMax{std::numeric_limits<int64_t>::max()};
constexpr nanoseconds kMin{std::numeric_limits<int64_t>::min()};

TEST(Duration, Parse) {
  struct Case {
    std::string in;
    nanoseconds want;
  };
  // Fractions scale by their unit, so "1.5h" is 1.5 x 60min = 90min. For the third-of-an-hour
  // case, exact decimal arithmetic gives 1199999999999.99999988ns, yet the expected value is
  // exactly 1200000000000ns. The 2^53+1 case cannot be held exactly by a double, so it needs a
  // pure integer path.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1.5h", 90min},
      {"3h30m", 210min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"720h", 720h},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds{(int64_t{1} << 53) + 1}},
      {"9223372036854775807ns", kMax},
      {"9223372036854775.807us", kMax},
      {"2562047h47m16.854775807s", kMax},
      {"-9223372036854775808ns", kMin},
      {"-2562047h47m16.854775808s", kMin},
  };
  for (const auto& c : cases) {
    auto got = base::parseDuration(c.in);
    // gtest builds the streamed message only on failure, so got.error() is read only when got
    // holds an error.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.in;
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    std::string in, want;
  };
  // Every rejection quotes the whole input. "9223372036854ms775us808ns" sums across units to
  // 2^63ns, one past kMax, while "3000000h" alone is 1.08e19ns, so overflow must be refused both
  // within one term and in the running sum of terms.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.s", R"(time: invalid duration "-.s")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h3", R"(time: missing unit in duration "1h3")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1x\xff", R"(time: unknown unit "x\xff" in duration "1x\xff")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const auto& c : cases) {
    auto got = base::parseDuration(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().message(), c.want);
    // Every rejection, range failures included, is classed Parse.
    EXPECT_EQ(got.error().kind(), base::ErrorKind::Parse);
  }
}

TEST(Duration, Format) {
  struct Case {
    nanoseconds in;
    std::string want;
  };
  // Units below the largest are kept even when zero ("1h0m0s"), a seconds fraction keeps its
  // leading zeros ("8m0.000000001s"), values under a second use the largest fitting sub-second
  // unit, and zero prints as "0s".
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00b5s"},
      {100us, "100\u00b5s"},
      {1500us, "1.5ms"},
      {2200us, "2.2ms"},
      {1500ms, "1.5s"},
      {20s, "20s"},
      {90s, "1m30s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {720h, "720h0m0s"},
      {8min + 1ns, "8m0.000000001s"},
      {-90s, "-1m30s"},
      {-1ns, "-1ns"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::formatDuration(c.in), c.want);
    // The text reads back to the same value.
    auto back = base::parseDuration(c.want);
    // A failure here means the formatter emitted text the parser refuses, such as the micro-sign
    // spelling of microseconds.
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->count(), c.in.count()) << c.want;
  }
}

}  // namespace
