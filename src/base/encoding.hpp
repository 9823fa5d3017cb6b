// Standard base64 with padding and lower-case hex. Screen frames carry
// megabytes of base64, so both directions are table-driven and write into a
// buffer sized once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Length of the base64 text for n bytes, padding included.
constexpr std::size_t base64EncodedLen(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the base64 text of bytes to out (the JSON writer encodes straight
// into its output this way).
void appendBase64(std::string& out, std::string_view bytes);
std::string base64Encode(std::string_view bytes);
inline std::string base64Encode(std::span<const std::uint8_t> bytes) {
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Decodes standard base64 with padding. Line breaks (CR, LF) are skipped;
// any other byte outside the alphabet, or wrong padding, is an error
// "illegal base64 data at input byte N". On error out keeps what it had.
Result<void> appendBase64Decoded(std::string& out, std::string_view text);
Result<std::string> base64Decode(std::string_view text);

void appendHex(std::string& out, std::string_view bytes);
std::string hexEncode(std::string_view bytes);
inline std::string hexEncode(std::span<const std::uint8_t> bytes) {
  return hexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Accepts upper- and lower-case digits.
Result<std::string> hexDecode(std::string_view text);

}  // namespace base
