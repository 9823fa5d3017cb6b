// Small text helpers shared by the packages.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s without leading and trailing ASCII white space.
std::string_view trimSpace(std::string_view s);

// s with its first letter in lower case, as the system's messages are written;
// an acronym ("EOF", "TLS") is left as it is.
std::string lowerFirst(std::string s);

}  // namespace base
