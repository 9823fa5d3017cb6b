#include "base/quote.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Quote, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"è 日本 ☺ \U0001F600", "\"è 日本 ☺ \U0001F600\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      // Invalid UTF-8, byte by byte: stray, truncated, surrogate, overlong, too large.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Valid but not printable.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\uffff", R"("\uffff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0010FFFF", R"("\U0010ffff")"},
  };
  // Streaming c.want names the failing row in the report.
  for (const auto& c : cases) EXPECT_EQ(base::quote(c.in), c.want) << c.want;
}

TEST(Quote, AppendsToExistingText) {
  std::string out = "bad -server ";
  base::appendQuoted(out, "x\ny");
  // The existing prefix is kept and the inner newline becomes \n inside the quotes.
  EXPECT_EQ(out, R"(bad -server "x\ny")");
}

}  // namespace
