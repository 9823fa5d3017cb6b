/*
 * Implements FlagSet: typed flags stored as variants in a name-sorted map, a command-line parser
 * and help text built from the flag list. define checks and registers each flag, and the typed
 * helpers return pointers into the stored variant, which parsing later overwrites in place. parse
 * calls parseOne repeatedly; each call consumes one flag, and possibly its value argument, and
 * converts text through setValue. The first argument that is not a flag, or "--", ends the loop,
 * and the rest become positional args. Parse errors go through failf, which writes the message and
 * the usage before returning the error.
 */
#include "base/flags.hpp"

#include <cstdlib>

#include "base/duration.hpp"
#include "base/quote.hpp"

namespace base {

namespace {

// Shared error values returned by copy from every parser, so callers always see one of these two
// texts.
const Error kParseError("parse error", ErrorKind::Parse);
const Error kRangeError("value out of range", ErrorKind::Parse);

// Sets the ASCII case bit: uppercase letters become lowercase and digits are unchanged, which is
// all the callers compare.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (a base prefix counts as a digit).
bool underscoreOK(std::string_view s) {
  // saw holds the previous character's class: '^' at the start, '0' after a digit or base prefix,
  // '_' after an underscore and '!' after anything else. "1_000" and "0x_ff" pass; "_1", "1__0"
  // and "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

Result<uint64_t> parseUint0(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return fail(kParseError);
  int base = 10;
  // A leading 0 selects a base. 0b, 0o and 0x need at least one more character; otherwise the 0
  // alone means octal. "0" parses as 0, while "0x" is read as octal "x" and fails.
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  // n >= cutoff means n * base would exceed UINT64_MAX; overflow from the addition is caught by
  // the wraparound test below. With base 10, cutoff is 1844674407370955162.
  const uint64_t cutoff = UINT64_MAX / base + 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      // Underscores are skipped here and checked against the full text, prefix included, once
      // every digit has been found valid.
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      // Letters map to 10..35, so any letter beyond the base fails the next check.
      d = lower(c) - 'a' + 10;
    } else {
      return fail(kParseError);
    }
    if (d >= base) return fail(kParseError);
    if (n >= cutoff) return fail(kRangeError);
    n *= base;
    uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) return fail(kRangeError);
    n = n1;
  }
  if (underscores && !underscoreOK(s0)) return fail(kParseError);
  return n;
}

// The type word printed after the flag name in defaults; booleans print none because they take no
// separate argument.
std::string_view typeName(const auto& value) {
  using T = std::decay_t<decltype(value)>;
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "";
  else if constexpr (std::is_same_v<T, int64_t>) return "int";
  else return "duration";
}

// The default's text for help, also compared with the zero value's text to decide whether a
// default is shown.
std::string valueText(const auto& value) {
  using T = std::decay_t<decltype(value)>;
  if constexpr (std::is_same_v<T, std::string>) return value;
  else if constexpr (std::is_same_v<T, bool>) return value ? "true" : "false";
  else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(value);
  else return formatDuration(value);
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

Result<int64_t> parseFlagInt(std::string_view s) {
  if (s.empty()) return fail(kParseError);
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto un = parseUint0(digits);
  if (!un) return fail(un.error());
  // Positive values reach 2^63 - 1; negative ones may reach 2^63, which the unsigned negation and
  // cast turn into INT64_MIN for "-9223372036854775808".
  const uint64_t cutoff = uint64_t{1} << 63;
  if (!neg && *un >= cutoff) return fail(kRangeError);
  if (neg && *un > cutoff) return fail(kRangeError);
  return neg ? static_cast<int64_t>(0 - *un) : static_cast<int64_t>(*un);
}

Result<bool> parseFlagBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return fail(kParseError);
}

bool isHelpRequested(const Error& e) { return e.detail<HelpRequested>() != nullptr; }

// Output goes to standard error through the FILE overload until setOutput is called again.
FlagSet::FlagSet(std::string name) : name_(std::move(name)) { setOutput(stderr); }

FlagSet::Flag& FlagSet::define(std::string_view name, std::string_view usage, Value def) {
  // A name that starts with '-' or holds '=' could never be matched by parseOne, so it is treated
  // as a programming error.
  if (name.empty() || name[0] == '-' || name.find('=') != std::string_view::npos) {
    std::fprintf(stderr, "flag %.*s begins with - or contains =\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  if (flags_.contains(name)) {
    std::fprintf(stderr, "%s flag redefined: %.*s\n", name_.c_str(), static_cast<int>(name.size()), name.data());
    std::abort();
  }
  // The default's text is taken before def is moved into the flag.
  std::string defText = std::visit([](const auto& v) { return valueText(v); }, def);
  auto [it, _] = flags_.emplace(std::string(name), Flag{std::string(usage), std::move(defText), std::move(def)});
  // The reference points into a map node, which later insertions never move.
  return it->second;
}

std::string* FlagSet::String(std::string_view name, std::string def, std::string_view usage) {
  // The pointer addresses the alternative inside the stored variant, the same object set and parse
  // write to.
  return &std::get<std::string>(define(name, usage, std::move(def)).value);
}

bool* FlagSet::Bool(std::string_view name, bool def, std::string_view usage) {
  return &std::get<bool>(define(name, usage, def).value);
}

int64_t* FlagSet::Int(std::string_view name, int64_t def, std::string_view usage) {
  return &std::get<int64_t>(define(name, usage, def).value);
}

std::chrono::nanoseconds* FlagSet::Duration(std::string_view name, std::chrono::nanoseconds def,
                                            std::string_view usage) {
  return &std::get<std::chrono::nanoseconds>(define(name, usage, def).value);
}

void FlagSet::setOutput(Output out) { output_ = std::move(out); }

void FlagSet::setOutput(std::FILE* f) {
  // Each write is flushed, so error text and usage appear at once even on a buffered stream.
  output_ = [f](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
  };
}

void FlagSet::write(std::string_view text) const {
  if (output_) output_(text);
}

void FlagSet::setUsage(std::function<void()> usage) { usage_ = std::move(usage); }

void FlagSet::usage() const {
  // A custom printer replaces the whole default output, header included.
  if (usage_) {
    usage_();
    return;
  }
  write(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  printDefaults();
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    // A back-quoted word in the help text names the value and loses its quotes.
    std::string_view typeWord = std::visit([](const auto& v) { return typeName(v); }, flag.value);
    std::string usage = flag.usage;
    std::string quotedName;
    bool named = false;
    // Only the first pair of back-quotes counts: "load `file` now" gives the word file and the
    // text "load file now".
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        quotedName = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + quotedName + usage.substr(j + 1);
        named = true;
      }
    }
    if (named) typeWord = quotedName;
    if (!typeWord.empty()) {
      line += ' ';
      line += typeWord;
    }
    // One-letter boolean flags keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // Continuation lines of multi-line help text get the same indentation as the first.
    line += replaceAll(usage, "\n", "\n    \t");

    // The default is left out when its text equals that of the type's value-initialized form: "",
    // "false", "0" or the formatted zero duration.
    bool isZero = std::visit(
        [&](const auto& v) { return flag.defValue == valueText(std::decay_t<decltype(v)>{}); }, flag.value);
    if (!isZero) {
      line += " (default ";
      // String defaults are quoted so that empty or spaced values stay visible.
      line += std::holds_alternative<std::string>(flag.value) ? quote(flag.defValue) : flag.defValue;
      line += ')';
    }
    out += line;
    out += '\n';
  }
  return out;
}

bool FlagSet::isSet(std::string_view name) const { return actual_.contains(name); }

Error FlagSet::failf(std::string msg) const {
  write(msg + "\n");
  usage();
  // The message and usage are already printed here, so callers only pass the error on.
  return Error(std::move(msg), ErrorKind::Invalid);
}

namespace {

// Stores text in value; the error is the bare reason ("parse error", ...).
// Duration flags report "parse error" too, as every flag value does.
Result<void> setValue(std::variant<std::string, bool, int64_t, std::chrono::nanoseconds>& value,
                      std::string_view text) {
  if (auto* s = std::get_if<std::string>(&value)) {
    *s = std::string(text);
  } else if (auto* b = std::get_if<bool>(&value)) {
    auto v = parseFlagBool(text);
    if (!v) return fail(v.error());
    *b = *v;
  } else if (auto* i = std::get_if<int64_t>(&value)) {
    auto v = parseFlagInt(text);
    if (!v) return fail(v.error());
    *i = *v;
  } else {
    auto v = parseDuration(text);
    if (!v) return fail(kParseError);
    std::get<std::chrono::nanoseconds>(value) = *v;
  }
  return {};
}

}  // namespace

Result<void> FlagSet::set(std::string_view name, std::string_view value) {
  auto it = flags_.find(name);
  if (it == flags_.end()) return fail(Error("no such flag -" + std::string(name), ErrorKind::Invalid));
  if (auto r = setValue(it->second.value, value); !r) return r;
  // Recorded like a command-line flag, so isSet reports it.
  actual_[std::string(name)] = true;
  return {};
}

Result<bool> FlagSet::parseOne(std::vector<std::string>::const_iterator& it,
                               std::vector<std::string>::const_iterator end) {
  if (it == end) return false;
  const std::string& s = *it;
  // A lone "-" or any argument not starting with '-' ends the flags without being consumed, so it
  // stays positional.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags and is consumed
      ++it;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // Rejects forms such as "---x" and "-=x".
  if (name.empty() || name[0] == '-' || name[0] == '=') return fail(failf("bad flag syntax: " + s));

  ++it;
  bool hasValue = false;
  std::string value;
  // The search starts at 1 because name[0] cannot be '='. The value may be empty, as in "-name=".
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }

  auto f = flags_.find(name);
  if (f == flags_.end()) {
    // -h and -help are only handled here when no flag of that name was defined.
    if (name == "help" || name == "h") {
      usage();
      return fail(Error("flag: help requested").withDetail(std::make_shared<HelpRequested>()));
    }
    return fail(failf("flag provided but not defined: -" + name));
  }

  Flag& flag = f->second;
  if (std::holds_alternative<bool>(flag.value)) {
    // A boolean flag never takes the next argument as its value.
    if (hasValue) {
      if (auto r = setValue(flag.value, value); !r)
        return fail(failf("invalid boolean value " + quote(value) + " for -" + name + ": " + r.error().message()));
    } else {
      std::get<bool>(flag.value) = true;
    }
  } else {
    // The next argument is taken even when it begins with '-', so "-o -x" sets -o to "-x".
    if (!hasValue && it != end) {
      hasValue = true;
      value = *it++;
    }
    if (!hasValue) return fail(failf("flag needs an argument: -" + name));
    if (auto r = setValue(flag.value, value); !r)
      return fail(failf("invalid value " + quote(value) + " for flag -" + name + ": " + r.error().message()));
  }
  actual_[name] = true;
  return true;
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
  // Set before parsing, so parsed() is true even after a failed parse.
  parsed_ = true;
  auto it = args.begin();
  for (;;) {
    auto seen = parseOne(it, args.end());
    if (!seen) return fail(seen.error());
    if (!*seen) break;
  }
  // Everything from the stopping point on becomes positional, including what follows "--"; after
  // an error, args_ keeps its old contents.
  args_.assign(it, args.end());
  return {};
}

void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  // On failure, parse has already written the message and usage, so only the exit status is left
  // to choose.
  auto r = parse(args);
  if (r) return;
  // Start-up time: nothing else runs yet, so a normal exit is safe.
  std::exit(isHelpRequested(r.error()) ? 0 : 2);
}

}  // namespace base
