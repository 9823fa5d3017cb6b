/*
 * Parses and formats durations as signed sums of decimal numbers with units. It works in unsigned
 * 64-bit nanoseconds so that 2^63, the magnitude of the most negative value, fits. parseDuration
 * reads number-unit pairs left to right and rejects overflow at each step. formatDuration fills a
 * buffer from its end backwards through fmtFrac and fmtInt. Below one second it picks ns, µs or
 * ms; otherwise it writes h, m and s.
 */
#include "base/duration.hpp"

#include <cstdint>
#include <optional>

namespace base {

namespace {

// Largest magnitude allowed: 2^63 for negative results; positive ones are held to 2^63−1 at the
// end.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

// Duration messages escape every byte outside printable ASCII on its own.
std::string quoteBytes(std::string_view s) {
  // Example: a tab becomes \x09, a quote becomes \", and the two bytes of µ become \xc2\xb5.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) {
  return Error("time: invalid duration " + quoteBytes(orig), ErrorKind::Parse);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit; the micro unit has three accepted spellings.
std::optional<uint64_t> unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return uint64_t{60} * 1'000'000'000;
  if (u == "h") return uint64_t{3600} * 1'000'000'000;
  return std::nullopt;
}

// Writes v's low prec digits as a fraction into buf ending at w, leaving out
// trailing zeros (and the point when all are zero); returns v without them.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  // The loop below writes nothing for zero, so it is handled here.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also covers "-0" and "+0".
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return fail(invalid(orig));

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));

    // Integer part; an overflow here is an invalid duration.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so v cannot wrap; v may reach exactly 2^63 for the negative
      // limit.
      if (v > kTwo63 / 10) return fail(invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kTwo63) return fail(invalid(orig));
    }
    // With pre and post, ".5s" and "5.s" are accepted but "." alone is not.
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what fits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        // After overflow the remaining digits are consumed but ignored; scale counts only kept
        // digits, so f/scale stays the fraction. Example "1.5h": v 1, f 5, scale 10, giving 3600e9
        // + 5·360e9 = 5400e9 ns.
        if (f > (kTwo63 - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kTwo63) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return fail(Error("time: missing unit in duration " + quoteBytes(orig), ErrorKind::Parse));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    auto unit = unitOf(unitText);
    if (!unit)
      return fail(Error("time: unknown unit " + quoteBytes(unitText) + " in duration " + quoteBytes(orig),
                        ErrorKind::Parse));

    if (v > kTwo63 / *unit) return fail(invalid(orig));
    v *= *unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(*unit) / scale));
      if (v > kTwo63) return fail(invalid(orig));
    }
    d += v;
    if (d > kTwo63) return fail(invalid(orig));
  }
  // Unsigned negation of 2^63 gives 2^63 again, which converts to the int64 minimum.
  if (neg) return std::chrono::nanoseconds{static_cast<int64_t>(-d)};
  if (d > kTwo63 - 1) return fail(invalid(orig));
  return std::chrono::nanoseconds{static_cast<int64_t>(d)};
}

std::string formatDuration(std::chrono::nanoseconds dur) {
  char buf[32];
  // 32 bytes hold the longest output, "-2562047h47m16.854775808s" (25 characters).
  size_t w = sizeof buf;
  int64_t n = dur.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating as unsigned handles the int64 minimum, whose positive value has no int64.
  if (neg) u = -u;

  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: "1.2ms", "100µs", "1ns".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // Written in reverse byte order because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 in UTF-8
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // Example 5400e9 ns: no fraction digits print, seconds 0, minutes 30, hours 1, giving
    // "1h30m0s"; smaller units print even when zero.
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
