/*
 * Drives base::FlagSet through its parsing rules, its record of which flags were set, error and
 * help handling, usage text, direct set() calls and parseOrExit exit codes. Each case builds a
 * fresh Fixture whose flags write into storage the set hands back as pointers and whose output
 * goes to a captured string, so no value or text carries over between cases. Error paths must
 * write the error line and then the usage; successful parses and set() write nothing.
 */
#include "base/flags.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// A set like a role's, with every flag type; output captured.
struct Fixture {
  // Declared first because the pointer members below are initialised from fs, and members are
  // initialised in declaration order.
  base::FlagSet fs{"serve"};
  std::string out;
  // Each definition returns a pointer that parse writes through; the second argument is the value
  // it holds until then.
  std::string* name = fs.String("name", "x", "a name");
  int64_t* n = fs.Int("n", 0, "a count");
  bool* open = fs.Bool("open", false, "open mode");
  std::chrono::nanoseconds* d = fs.Duration("d", 20s, "an interval");

  Fixture() {
    // The lambda captures this, so a Fixture must stay where it was built; a copy would still send
    // its output to the original.
    fs.setOutput([this](std::string_view s) { out += s; });
  }
};

TEST(Flags, ParsesValuesAndStopsAtFirstNonFlag) {
  struct Case {
    Args args;
    std::string name;
    int64_t n;
    bool open;
    std::chrono::nanoseconds d;
    Args rest;
  };
  // Parsing stops at the first non-flag and leaves the rest as positionals. One or two dashes are
  // accepted, "name=value" splits only at the first '=', and a non-boolean flag takes the next
  // argument even if it starts with '-'. "--" is dropped only where a flag could appear; after "a"
  // it stays a positional.
  const Case cases[] = {
      {{}, "x", 0, false, 20s, {}},
      {{"-name", "a", "-n", "5", "rest", "-open"}, "a", 5, false, 20s, {"rest", "-open"}},
      {{"-name=a=b", "--n=7", "--open"}, "a=b", 7, true, 20s, {}},
      {{"--name", "v", "-d", "1m30s"}, "v", 0, false, 90s, {}},
      {{"-name", "-n"}, "-n", 0, false, 20s, {}},  // a value may look like a flag
      {{"-name="}, "", 0, false, 20s, {}},
      // A boolean flag never takes the next argument.
      {{"-open", "false"}, "x", 0, true, 20s, {"false"}},
      {{"-open=false"}, "x", 0, false, 20s, {}},
      {{"-open=T"}, "x", 0, true, 20s, {}},
      {{"-open=0"}, "x", 0, false, 20s, {}},
      // "--" ends the flags and is dropped; a lone "-" is positional.
      {{"--", "-n", "3"}, "x", 0, false, 20s, {"-n", "3"}},
      {{"-", "-n", "3"}, "x", 0, false, 20s, {"-", "-n", "3"}},
      {{"a", "--", "b"}, "x", 0, false, 20s, {"a", "--", "b"}},
      // Integers take base prefixes, a sign and digit separators.
      {{"-n", "0x10"}, "x", 16, false, 20s, {}},
      {{"-n", "010"}, "x", 8, false, 20s, {}},
      {{"-n", "-0b101"}, "x", -5, false, 20s, {}},
      {{"-n", "1_000"}, "x", 1000, false, 20s, {}},
      {{"-n", "-9223372036854775808"}, "x", INT64_MIN, false, 20s, {}},
      {{"-d", "0"}, "x", 0, false, 0s, {}},
  };
  for (const auto& c : cases) {
    // Rebuilt per case so values parsed in one case never become the starting values of the next.
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().message();
    EXPECT_EQ(*f.name, c.name);
    EXPECT_EQ(*f.n, c.n);
    EXPECT_EQ(*f.open, c.open);
    EXPECT_EQ(*f.d, c.d);
    EXPECT_EQ(f.fs.args(), c.rest) << ::testing::PrintToString(c.args);
    // A successful parse prints nothing.
    EXPECT_EQ(f.out, "");
  }
}

// isSet tracks whether a flag appeared, not whether its value differs from the default.
TEST(Flags, RecordsWhichFlagsWereSet) {
  Fixture f;
  ASSERT_TRUE(f.fs.parse({"-open=false", "-name", "x"}));
  EXPECT_TRUE(f.fs.isSet("open"));
  EXPECT_TRUE(f.fs.isSet("name"));  // even when given its default
  EXPECT_FALSE(f.fs.isSet("n"));
  EXPECT_FALSE(f.fs.isSet("d"));
}

TEST(Flags, Errors) {
  struct Case {
    Args args;
    std::string want;
  };
  // "--x=1" is reported with one dash, since the flag's name carries no prefix. In "-open -n" the
  // boolean does not consume "-n", which is then left without a value. Integer errors separate
  // syntax ("1__0", empty) from range (2^63, in decimal or hex), and a bare "5" fails for -d
  // because a duration needs a unit.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"-open", "-n"}, "flag needs an argument: -n"},
      {{"-n", "abc"}, R"(invalid value "abc" for flag -n: parse error)"},
      {{"-n", "1__0"}, R"(invalid value "1__0" for flag -n: parse error)"},
      {{"-n", ""}, R"(invalid value "" for flag -n: parse error)"},
      {{"-n", "9223372036854775808"}, R"(invalid value "9223372036854775808" for flag -n: value out of range)"},
      {{"-n=0x8000000000000000"}, R"(invalid value "0x8000000000000000" for flag -n: value out of range)"},
      {{"-d", "5"}, R"(invalid value "5" for flag -d: parse error)"},
      {{"-open=maybe"}, R"(invalid boolean value "maybe" for -open: parse error)"},
      {{"-open=yes\n"}, R"(invalid boolean value "yes\n" for -open: parse error)"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
    // Ordinary errors must not be mistaken for a help request.
    EXPECT_FALSE(base::isHelpRequested(r.error()));
    // The error line, then the usage.
    EXPECT_EQ(f.out, c.want + "\nUsage of serve:\n" + f.fs.defaults());
  }
}

TEST(Flags, HelpPrintsOnlyUsage) {
  // The last case shows that parsing halts at -h, so the undefined -x after it is never reported.
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"-n", "1", "-h", "-x"}}) {
    Fixture f;
    auto r = f.fs.parse(args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::isHelpRequested(r.error()));
    // Help prints the usage alone, with no error line before it.
    EXPECT_EQ(f.out, "Usage of serve:\n" + f.fs.defaults());
  }
  // A set that defines -h treats it as any other flag.
  base::FlagSet fs("x");
  // Once the set defines h itself, -h sets that flag and no help is requested.
  bool* h = fs.Bool("h", false, "host mode");
  ASSERT_TRUE(fs.parse({"-h"}));
  EXPECT_TRUE(*h);
}

TEST(Flags, UsageText) {
  base::FlagSet fs("serve");
  fs.String("data", "./data", "data directory (store + CA + certs)");
  fs.String("mux-addr", "", "one address for all channels");
  fs.Duration("heartbeat", 20s, "control-channel heartbeat interval");
  fs.Duration("timeout", 0s, "no default shown");
  fs.Bool("open", false, "allow self-enrollment");
  // Backquoted text in a usage string becomes the placeholder after the flag name in place of
  // "int", and is printed without the backquotes.
  fs.Int("interval", 200, "frame interval in `ms`");
  fs.Int("n", 0, "count");
  // A one-letter boolean puts its usage on the same line after a tab; a newline inside a usage
  // string continues on an indented line.
  fs.Bool("v", true, "verbose\nsecond line");
  fs.String("q", "a\"b\u00ad", "quoted default");
  std::string out;
  fs.setOutput([&](std::string_view s) { out += s; });
  fs.usage();
  // Flags print sorted by name, not in definition order. Zero defaults (empty string, 0s, 0,
  // false) are left out, while "(default true)" and non-zero values are shown.
  EXPECT_EQ(out,
            "Usage of serve:\n"
            "  -data string\n"
            "    \tdata directory (store + CA + certs) (default \"./data\")\n"
            "  -heartbeat duration\n"
            "    \tcontrol-channel heartbeat interval (default 20s)\n"
            "  -interval ms\n"
            "    \tframe interval in ms (default 200)\n"
            "  -mux-addr string\n"
            "    \tone address for all channels\n"
            "  -n int\n"
            "    \tcount\n"
            "  -open\n"
            "    \tallow self-enrollment\n"
            "  -q string\n"
            "    \tquoted default (default \"a\\\"b\\u00ad\")\n"
            "  -timeout duration\n"
            "    \tno default shown\n"
            "  -v\tverbose\n"
            "    \tsecond line (default true)\n");
}

TEST(Flags, CustomUsageRunsOnErrorAndHelp) {
  Fixture f;
  int calls = 0;
  // A custom usage replaces the default text on both error and help; it writes through fs.write so
  // its text reaches the captured output.
  f.fs.setUsage([&] {
    ++calls;
    f.fs.write("custom\n");
  });
  EXPECT_FALSE(f.fs.parse({"-bogus"}));
  // The error line still comes before the custom usage.
  EXPECT_EQ(f.out, "flag provided but not defined: -bogus\ncustom\n");
  EXPECT_FALSE(f.fs.parse({"-h"}));
  EXPECT_EQ(calls, 2);
}

TEST(Flags, Set) {
  Fixture f;
  ASSERT_TRUE(f.fs.set("n", "12"));
  EXPECT_EQ(*f.n, 12);
  EXPECT_TRUE(f.fs.isSet("n"));
  auto bad = f.fs.set("n", "x");
  ASSERT_FALSE(bad);
  // set() returns the bare conversion error, without the "invalid value ... for flag" wrapping
  // that parse adds.
  EXPECT_EQ(bad.error().message(), "parse error");
  auto missing = f.fs.set("zz", "1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such flag -zz");
  // Neither failure writes any output or usage.
  EXPECT_EQ(f.out, "");
}

TEST(FlagsDeathTest, ParseOrExitStatus) {
  // Help from parseOrExit exits with status 0 after printing the usage to stderr.
  EXPECT_EXIT(
      {
        Fixture f;
        f.fs.setOutput(stderr);
        f.fs.parseOrExit({"-h"});
      },
      ::testing::ExitedWithCode(0), "Usage of serve:");
  // A parse error exits with status 2, with the error line and then the usage on stderr.
  EXPECT_EXIT(
      {
        Fixture f;
        f.fs.setOutput(stderr);
        f.fs.parseOrExit({"-bogus"});
      },
      ::testing::ExitedWithCode(2), "flag provided but not defined: -bogus\nUsage of serve:");
  // On success parseOrExit returns normally, with values and positionals in place.
  Fixture f;
  f.fs.parseOrExit({"-n", "3", "pos"});
  EXPECT_EQ(*f.n, 3);
  EXPECT_EQ(f.fs.args(), Args{"pos"});
}

}  // namespace
