/*
 * Renders arbitrary bytes as a double-quoted literal with escapes. appendQuoted walks the input
 * one UTF-8 sequence at a time with decodeRune. It keeps the characters that isPrintableRune
 * accepts and escapes the rest by kind. isPrintableRune combines fixed control ranges with a
 * binary search over the sorted kNonPrintable table.
 */
#include "base/quote.hpp"

#include <algorithm>
#include <iterator>

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Range {
  char32_t lo, hi;
};

// Non-printable characters beyond the control ranges: separators other than
// the ASCII space, format characters, private use, surrogate-free
// noncharacters and the large unassigned planes. Sorted, non-overlapping.
constexpr Range kNonPrintable[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C},
    {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x08E2, 0x08E2}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
    {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xDFFF}, {0xE000, 0xF8FF},
    {0xFDD0, 0xFDEF}, {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x40000, 0xDFFFF}, {0xE0000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// at s[i] does not start a valid, shortest-form sequence.
size_t decodeRune(std::string_view s, size_t i, char32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t n;
  char32_t min;
  // The lead byte fixes the sequence length, its payload bits and the smallest code point that
  // length may carry; 0xC0, 0xC1 and bytes above 0xF4 never start a sequence.
  if (c < 0x80) {
    r = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    r = (r << 6) | (b(k) & 0x3F);
  }
  // The min test rejects overlong forms such as E0 80 80 for U+0000; the other tests reject
  // surrogates and values past U+10FFFF.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

void appendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

}  // namespace

bool isPrintableRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;  // C1 controls
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters of every plane
  // upper_bound finds the first range that starts above r, so the range just before it is the only
  // one that can hold r. Example: 0x2030 lands after {0x2028, 0x202F}, and since 0x2030 > 0x202F
  // it is printable.
  auto it = std::upper_bound(std::begin(kNonPrintable), std::end(kNonPrintable), r,
                             [](char32_t v, const Range& g) { return v < g.lo; });
  if (it == std::begin(kNonPrintable)) return true;
  --it;
  return r > it->hi;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = decodeRune(s, i, r);
    // An invalid byte is shown on its own and decoding resumes at the next byte, so a valid
    // sequence after it is still kept.
    if (n == 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintableRune(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            appendHexByte(out, static_cast<unsigned char>(r));
          } else {
            int digits = r < 0x10000 ? 4 : 8;
            out += r < 0x10000 ? "\\u" : "\\U";
            for (int k = digits - 1; k >= 0; --k) out += kHex[(r >> (4 * k)) & 0xF];
          }
      }
    }
    i += n;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

}  // namespace base
