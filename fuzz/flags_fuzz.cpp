// Command lines made by splitting the input at NUL bytes, parsed by a flag set
// with one flag of each type; and the whole input as a duration and as an
// integer flag value. Parsed values must survive being written and read again.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/flags.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

std::vector<std::string> splitArgs(std::string_view in) {
  std::vector<std::string> args;
  for (;;) {
    auto nul = in.find('\0');
    args.emplace_back(in.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    in.remove_prefix(nul + 1);
  }
}

// Whether one of the consumed arguments names the flag.
bool named(const std::vector<std::string>& consumed, std::string_view name) {
  return std::any_of(consumed.begin(), consumed.end(), [&](std::string_view a) {
    if (a.starts_with("--")) a.remove_prefix(2);
    else if (a.starts_with("-")) a.remove_prefix(1);
    else return false;
    return a == name || (a.starts_with(name) && a.substr(name.size()).starts_with('='));
  });
}

void checkFlags(const std::vector<std::string>& args) {
  base::FlagSet fs("fuzz");
  std::string out;
  fs.setOutput([&out](std::string_view text) { out += text; });
  auto* s = fs.String("name", "default", "a `word`");
  auto* b = fs.Bool("v", false, "verbose");
  auto* i = fs.Int("count", 3, "how many");
  auto* d = fs.Duration("timeout", std::chrono::seconds(20), "how long");
  const std::string defaults = fs.defaults();

  auto r = fs.parse(args);
  if (fs.defaults() != defaults) failure("parsing changed the defaults listing");
  if (!r) {
    if (r.error().message().empty()) failure("error without a message");
    if (out.empty()) failure("error or help not written to the output");
    return;
  }
  if (!out.empty()) failure("successful parse wrote", out);

  // What is left is the tail of the command line.
  const auto& rest = fs.args();
  if (rest.size() > args.size() || !std::equal(rest.begin(), rest.end(), args.end() - rest.size()))
    failure("positional arguments are not the tail of the command line");
  std::vector<std::string> consumed(args.begin(), args.end() - rest.size());
  for (std::string_view name : {"name", "v", "count", "timeout"})
    if (fs.isSet(name) && !named(consumed, name)) failure("flag set without being given:", name);

  // The values, written as text and set again, come back unchanged.
  base::FlagSet again("fuzz");
  again.setOutput([](std::string_view) {});
  auto* s2 = again.String("name", "", "");
  auto* b2 = again.Bool("v", true, "");
  auto* i2 = again.Int("count", 0, "");
  auto* d2 = again.Duration("timeout", {}, "");
  if (!again.set("name", *s) || !again.set("v", *b ? "true" : "false") ||
      !again.set("count", std::to_string(*i)) || !again.set("timeout", base::formatDuration(*d)))
    failure("a parsed value cannot be set again");
  if (*s2 != *s || *b2 != *b || *i2 != *i || *d2 != *d) failure("a value changes when set again");
}

void checkDuration(std::string_view in) {
  auto d = base::parseDuration(in);
  if (!d) {
    if (d.error().kind() != base::ErrorKind::Parse) failure("duration error of another kind");
    return;
  }
  std::string text = base::formatDuration(*d);
  auto back = base::parseDuration(text);
  if (!back) failure("formatted duration does not parse:", text);
  if (*back != *d) failure("formatted duration reads back as another value:", text);
}

void checkInt(std::string_view in) {
  auto v = base::parseFlagInt(in);
  if (!v) return;
  auto back = base::parseFlagInt(std::to_string(*v));
  if (!back || *back != *v) failure("integer does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  checkFlags(splitArgs(in));
  checkDuration(in);
  checkInt(in);
  return 0;
}
