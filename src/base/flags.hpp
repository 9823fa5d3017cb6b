// Command-line flag sets: "-name value", "-name=value", "--name", boolean flags
// alone; parsing stops at the first argument that is not a flag.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace base {

// Attached to the error parse returns when -h or -help was given (and not
// defined as a flag).
struct HelpRequested : ErrorDetail {};
bool isHelpRequested(const Error& e);

class FlagSet {
 public:
  using Output = std::function<void(std::string_view)>;

  // name appears in "Usage of <name>:"; it is the role or sub-command.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Each returns the flag's value, valid while the FlagSet lives. Defining a
  // name twice is a programming error and aborts.
  std::string* String(std::string_view name, std::string def, std::string_view usage);
  bool* Bool(std::string_view name, bool def, std::string_view usage);
  int64_t* Int(std::string_view name, int64_t def, std::string_view usage);
  std::chrono::nanoseconds* Duration(std::string_view name, std::chrono::nanoseconds def,
                                     std::string_view usage);

  // Parses args (without the program or sub-command name). On an error it
  // writes the error line and the usage to the output; on -h it writes the
  // usage and returns an error for which isHelpRequested is true.
  Result<void> parse(const std::vector<std::string>& args);
  // parse, ending the process with status 0 on -h and 2 on an error.
  void parseOrExit(const std::vector<std::string>& args);

  // Sets a flag as if given on the command line.
  Result<void> set(std::string_view name, std::string_view value);

  const std::string& name() const { return name_; }
  bool parsed() const { return parsed_; }
  // Whether the flag was given explicitly (or through set).
  bool isSet(std::string_view name) const;
  // The positional arguments left after parsing.
  const std::vector<std::string>& args() const { return args_; }

  // Where errors and usage go (standard error by default).
  void setOutput(Output out);
  void setOutput(std::FILE* f);
  // Writes text to the output; for custom usage printers.
  void write(std::string_view text) const;

  // Replaces the default "Usage of <name>:" + flag list printer.
  void setUsage(std::function<void()> usage);
  // Runs the usage printer.
  void usage() const;
  // The flag list, sorted by name, one entry per flag with its help text and
  // non-zero default.
  std::string defaults() const;
  void printDefaults() const { write(defaults()); }

 private:
  using Value = std::variant<std::string, bool, int64_t, std::chrono::nanoseconds>;
  struct Flag {
    std::string usage;
    std::string defValue;  // the default as text
    Value value;
  };

  Flag& define(std::string_view name, std::string_view usage, Value def);
  // Consumes one flag from rest; false when flags end here.
  Result<bool> parseOne(std::vector<std::string>::const_iterator& it,
                        std::vector<std::string>::const_iterator end);
  Error failf(std::string msg) const;

  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // nodes are stable, so values may be pointed to
  std::map<std::string, bool, std::less<>> actual_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  Output output_;
  std::function<void()> usage_;
};

// Go-style integer parsing with base prefixes (0x, 0o, 0b, leading 0) and
// digit-separating underscores; errors are "parse error" or "value out of range".
Result<int64_t> parseFlagInt(std::string_view s);
// "1", "t", "T", "TRUE", "true", "True" and the matching false forms.
Result<bool> parseFlagBool(std::string_view s);

}  // namespace base
