#include "base/encoding.hpp"

#include <array>
#include <cstring>

namespace base {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::uint8_t kBad = 0xff;

// Two output characters for every 12-bit group: one lookup per half quantum.
constexpr auto kPairs = [] {
  std::array<std::array<char, 2>, 4096> t{};
  for (int i = 0; i < 4096; ++i) t[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return t;
}();

constexpr auto kDecode = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}();

constexpr auto kHexValue = [] {
  std::array<std::uint8_t, 256> t{};
  t.fill(kBad);
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['a' + i] = static_cast<std::uint8_t>(10 + i);
    t['A' + i] = static_cast<std::uint8_t>(10 + i);
  }
  return t;
}();

Error corrupt(std::size_t at) {
  return Error(fmt::format("illegal base64 data at input byte {}", at), ErrorKind::Parse);
}

Error invalidHexByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c >= 0x20 && c < 0x7f)
    return Error(fmt::format("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch), ErrorKind::Parse);
  return Error(fmt::format("encoding/hex: invalid byte: U+{:04X}", c), ErrorKind::Parse);
}

bool isLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

// Decodes one quantum starting at si, the careful way: line breaks skipped,
// padding checked. Used for the last quantum and after anything unusual.
// Returns false with err set on bad input; n is the number of bytes written.
bool decodeQuantum(const unsigned char* src, std::size_t len, std::size_t& si, char* dst,
                   std::size_t& n, Error& err) {
  std::uint8_t buf[4] = {0, 0, 0, 0};
  int dlen = 4;
  n = 0;
  for (int j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return true;
      err = corrupt(si - j);  // a quantum cut short: padding missing
      return false;
    }
    unsigned char in = src[si++];
    std::uint8_t v = kDecode[in];
    if (v != kBad) {
      buf[j] = v;
      continue;
    }
    if (isLineBreak(in)) {
      --j;
      continue;
    }
    if (in != '=' || j < 2) {
      err = corrupt(si - 1);
      return false;
    }
    if (j == 2) {
      // "==" expected; the first '=' is consumed.
      while (si < len && isLineBreak(src[si])) ++si;
      if (si == len) {
        err = corrupt(len);
        return false;
      }
      if (src[si] != '=') {
        err = corrupt(si - 1);
        return false;
      }
      ++si;
    }
    while (si < len && isLineBreak(src[si])) ++si;
    if (si < len) {
      err = corrupt(si);  // data after the padding
      return false;
    }
    dlen = j;
    break;
  }
  std::uint32_t val = std::uint32_t(buf[0]) << 18 | std::uint32_t(buf[1]) << 12 |
                      std::uint32_t(buf[2]) << 6 | buf[3];
  char out[3] = {char(val >> 16), char(val >> 8), char(val)};
  n = static_cast<std::size_t>(dlen - 1);
  std::memcpy(dst, out, n);
  return true;
}

}  // namespace

void appendBase64(std::string& out, std::string_view bytes) {
  const std::size_t n = bytes.size();
  const std::size_t old = out.size();
  // The size argument of the callback is not used: g++ 12 passes the
  // capacity there, not the size asked for.
  const std::size_t total = old + base64EncodedLen(n);
  out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    char* d = buf + old;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3, d += 4) {
      std::uint32_t v = std::uint32_t(s[i]) << 16 | std::uint32_t(s[i + 1]) << 8 | s[i + 2];
      std::memcpy(d, kPairs[v >> 12].data(), 2);
      std::memcpy(d + 2, kPairs[v & 0xfff].data(), 2);
    }
    if (std::size_t rest = n - i; rest > 0) {
      std::uint32_t v = std::uint32_t(s[i]) << 16 | (rest == 2 ? std::uint32_t(s[i + 1]) << 8 : 0);
      d[0] = kAlphabet[v >> 18];
      d[1] = kAlphabet[(v >> 12) & 63];
      d[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
      d[3] = '=';
    }
    return total;
  });
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  appendBase64(out, bytes);
  return out;
}

Result<void> appendBase64Decoded(std::string& out, std::string_view text) {
  const std::size_t len = text.size();
  const std::size_t old = out.size();
  const auto* src = reinterpret_cast<const unsigned char*>(text.data());
  Error err;
  bool ok = true;
  out.resize_and_overwrite(old + len / 4 * 3 + 3, [&](char* buf, std::size_t) {
    char* d = buf + old;
    std::size_t si = 0;
    // Whole quanta without padding or line breaks go the fast way; the last
    // one may hold padding, so it always takes the careful path, as does any
    // quantum with something unusual in it.
    while (si < len) {
      while (si + 4 < len) {
        std::uint8_t a = kDecode[src[si]], b = kDecode[src[si + 1]], c = kDecode[src[si + 2]],
                     e = kDecode[src[si + 3]];
        if ((a | b | c | e) & 0x80) break;
        std::uint32_t v =
            std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | e;
        d[0] = char(v >> 16);
        d[1] = char(v >> 8);
        d[2] = char(v);
        d += 3;
        si += 4;
      }
      std::size_t n = 0;
      if (!decodeQuantum(src, len, si, d, n, err)) {
        ok = false;
        return old;
      }
      d += n;
      if (n < 3) break;  // padding or the end; data after padding was refused above
    }
    return static_cast<std::size_t>(d - buf);
  });
  if (!ok) return fail(std::move(err));
  return {};
}

Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  if (auto r = appendBase64Decoded(out, text); !r) return fail(std::move(r.error()));
  return out;
}

void appendHex(std::string& out, std::string_view bytes) {
  const std::size_t old = out.size();
  const std::size_t total = old + bytes.size() * 2;
  out.resize_and_overwrite(total, [&](char* buf, std::size_t) {
    char* d = buf + old;
    for (unsigned char c : bytes) {
      *d++ = kHexDigits[c >> 4];
      *d++ = kHexDigits[c & 15];
    }
    return total;
  });
}

std::string hexEncode(std::string_view bytes) {
  std::string out;
  appendHex(out, bytes);
  return out;
}

Result<std::string> hexDecode(std::string_view text) {
  std::string out(text.size() / 2, '\0');
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    std::uint8_t hi = kHexValue[static_cast<unsigned char>(text[i])];
    std::uint8_t lo = kHexValue[static_cast<unsigned char>(text[i + 1])];
    if (hi == kBad) return fail(invalidHexByte(text[i]));
    if (lo == kBad) return fail(invalidHexByte(text[i + 1]));
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (text.size() % 2 != 0) {
    if (kHexValue[static_cast<unsigned char>(text.back())] == kBad)
      return fail(invalidHexByte(text.back()));
    return fail(Error("encoding/hex: odd length hex string", ErrorKind::Parse));
  }
  return out;
}

}  // namespace base
