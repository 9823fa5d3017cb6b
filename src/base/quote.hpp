// Double-quoted text with escapes, the way messages show a value that may hold
// anything (the "%q" of the system's messages).
#pragma once

#include <string>
#include <string_view>

namespace base {

// Quotes s: printable characters are kept, \a \b \f \n \r \t \v \\ \" are
// escaped, other control bytes and invalid UTF-8 bytes become \xNN, and valid
// non-printable characters become \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);
// Appends quote(s) to out.
void appendQuoted(std::string& out, std::string_view s);

// True when the code point r is shown as is by quote.
bool isPrintableRune(char32_t r);

}  // namespace base
