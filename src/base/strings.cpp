/*
 * Trims ASCII white space from both ends of a view, and lowers a leading capital unless the next
 * character is also a capital.
 */
#include "base/strings.hpp"

#include <cctype>

namespace base {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string lowerFirst(std::string s) {
  // Example: "Hello" becomes "hello", "EOF" is kept, and "A" becomes "a".
  if (!s.empty() && std::isupper(static_cast<unsigned char>(s[0])) &&
      !(s.size() > 1 && std::isupper(static_cast<unsigned char>(s[1]))))
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

}  // namespace base
