// Which program this executable acts as: chosen by the first argument, by the
// executable's file name, or (with no arguments) by the built-in server.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace entry {

struct Resolution {
  std::string role;
  std::vector<std::string> args;

  bool operator==(const Resolution&) const = default;
};

// exeName is the last path element of argv[0]; args are argv[1] onward.
Resolution resolveRole(std::string_view exeName, std::span<const std::string> args,
                       bool defaultServerPresent);

// The last element of a path, with both '/' and '\' as separators.
std::string_view baseName(std::string_view path);

// The usage text, written unchanged to standard error by usage().
std::string_view usageText();
[[noreturn]] void usage();

using RoleMain = void (*)(std::vector<std::string> args);
// The entry of a role, or nullptr when the name is not a role.
RoleMain lookupRole(std::string_view role);

// The whole entry point: resolve, look up, run; returns the exit status.
int run(int argc, char** argv);

}  // namespace entry
