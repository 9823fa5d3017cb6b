// Reading a secret from the person at the terminal.
#pragma once

#include <string>

namespace base {

// One line from standard input without its line end; typed without echo
// when it comes from a terminal.
std::string readPassword();

}  // namespace base
