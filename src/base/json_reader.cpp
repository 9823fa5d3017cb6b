/*
 * A pull-style JSON reader over borrowed text: callers step through containers with
 * beginObject/nextMember and beginArray/nextElement, take scalars with readString, readNumber,
 * readBool and readNull, and take a whole value with skipValue or copyValue. All of these share
 * one cursor p_, a depth counter and the bitmask fresh_, whose bit for a level stays set until
 * that container has yielded its first member or element, so a caller must call nextMember or
 * nextElement before each value. The first failure is kept in err_ and the cursor jumps to the
 * end, so later reads find no input and their errors do not replace the first message. scanString
 * checks escapes, surrogate pairs and UTF-8 while scanning, and unescapeJsonString decodes a body
 * only when an escape was seen.
 */
#include <algorithm>
#include <cstring>

#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace base {

namespace {

using json_scan::isPlain;
using json_scan::utf8SequenceLength;

// Byte-indexed table built at compile time holding only JSON's four whitespace characters, so form
// feed or vertical tab count as invalid characters.
constexpr auto kWhitespace = [] {
  std::array<bool, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = true;
  return t;
}();

// The cast makes bytes above 0x7f index 128..255 instead of a negative position.
inline bool isWs(char c) { return kWhitespace[static_cast<unsigned char>(c)]; }
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-hex byte, which readHex4 uses to report the exact offending byte.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character as the error messages show it: 'x', '\n', '\x01'.
std::string quoteChar(char ch) {
  auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  // Control bytes and bytes from DEL upward are shown as two hex digits, e.g. byte 0xC3 prints as
  // '\xc3'.
  if (c < 0x20 || c >= 0x7f) return fmt::format("'\\x{:02x}'", c);
  return fmt::format("'{}'", ch);
}

// Reads the four hex digits after "\u" at p; -1 if they are not all there.
int readHex4(const char* p, const char* end, const char** bad) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p + i >= end) {
      *bad = end;
      return -1;
    }
    int h = hexValue(p[i]);
    if (h < 0) {
      *bad = p + i;
      return -1;
    }
    // For "00e9" the digits 0, 0, 14, 9 accumulate to 0xE9 (233); if input runs out first, *bad is
    // end so the caller reports end of input.
    v = v << 4 | h;
  }
  return v;
}

// Encodes a code point in one to four bytes; e.g. 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Depth is clamped to 1..64 because each open level needs one bit of a 64-bit mask; 0 becomes 1
// and 100 becomes 64.
JsonReader::JsonReader(std::string_view text, int maxDepth)
    : begin_(text.data()),
      p_(text.data()),
      end_(text.data() + text.size()),
      maxDepth_(std::clamp(maxDepth, 1, 64)) {}

// Only the first error is kept; moving p_ to end_ stops every later scan, and returning false lets
// callers write return fail(...).
bool JsonReader::fail(Error e) {
  if (err_.message().empty()) err_ = std::move(e);
  p_ = end_;
  return false;
}

bool JsonReader::failEnd() { return fail(Error("unexpected end of JSON input", ErrorKind::Parse)); }

bool JsonReader::failAt(const char* p, std::string_view context) {
  // A position at or past the end reports end of input rather than an invalid character.
  if (p >= end_) return failEnd();
  return fail(Error(fmt::format("invalid character {} {}", quoteChar(*p), context), ErrorKind::Parse));
}

void JsonReader::skipWs() {
  while (p_ < end_ && isWs(*p_)) ++p_;
}

char JsonReader::peek() {
  skipWs();
  // At end of input this returns '\0', so callers compare p_ with end_ to tell that apart from a
  // real byte.
  return p_ < end_ ? *p_ : '\0';
}

bool JsonReader::enter() {
  if (depth_ >= maxDepth_)
    return fail(Error("exceeded max depth", ErrorKind::Parse));
  ++depth_;
  // The new level's fresh bit tells the first nextMember or nextElement not to expect a comma;
  // e.g. beginObject at depth 0 gives depth 1 and sets bit 0.
  fresh_ |= std::uint64_t{1} << (depth_ - 1);
  return true;
}

// p is just after the opening quote. Returns the position of the closing
// quote, or nullptr after failing.
const char* JsonReader::scanString(const char* p, bool& escaped) {
  // escaped reports whether any backslash was seen, letting readString return a view into the
  // input without decoding.
  escaped = false;
  for (;;) {
    if (mirror_) {
      // The bytes since the last string (keys, numbers, punctuation), in
      // blocks: bytes past p land on their own places, so overshoot is harmless.
      for (const char* from = copied_; from < p; from += 16) {
        // The final short block copies only the bytes left, so nothing is read past end_.
        if (end_ - from < 16) {
          std::memcpy(mirrorAt(from), from, static_cast<std::size_t>(end_ - from));
          break;
        }
        std::memcpy(mirrorAt(from), from, 16);
      }
      p = json_scan::skipPlainShort(p, end_, mirrorAt(p));
      // copied_ marks how far the buffer is filled, so the next string or copyValue's tail copy
      // starts there.
      copied_ = p;
    } else {
      p = json_scan::skipPlainShort(p, end_, nullptr);
    }
    // Reaching the end with no closing quote is an unterminated string.
    if (p >= end_) {
      failEnd();
      return nullptr;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c == '\\') {
      escaped = true;
      if (p + 1 >= end_) {
        failEnd();
        return nullptr;
      }
      char e = p[1];
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
          e == 't') {
        // Simple escapes are only checked here; unescapeJsonString decodes them later.
        p += 2;
        continue;
      }
      if (e != 'u') {
        failAt(p + 1, "in string escape code");
        return nullptr;
      }
      const char* bad = nullptr;
      int cp = readHex4(p + 2, end_, &bad);
      if (cp < 0) {
        failAt(bad, "in \\u hexadecimal character escape");
        return nullptr;
      }
      p += 6;
      // A low surrogate with no high one before it is refused.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        fail(Error("invalid \\u escape: lone low surrogate in string", ErrorKind::Parse));
        return nullptr;
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A high surrogate must be followed by an escaped low one.
        if (p >= end_ || (p[0] == '\\' && p + 1 >= end_)) {
          failEnd();
          return nullptr;
        }
        if (p[0] != '\\' || p[1] != 'u') {
          fail(Error("invalid \\u escape: lone high surrogate in string", ErrorKind::Parse));
          return nullptr;
        }
        int lo = readHex4(p + 2, end_, &bad);
        if (lo < 0) {
          failAt(bad, "in \\u hexadecimal character escape");
          return nullptr;
        }
        if (lo < 0xDC00 || lo > 0xDFFF) {
          fail(Error("invalid \\u escape: lone high surrogate in string", ErrorKind::Parse));
          return nullptr;
        }
        p += 6;
      }
      continue;
    }
    // Raw control bytes below 0x20 must be escaped inside JSON strings.
    if (c < 0x20) {
      failAt(p, "in string literal");
      return nullptr;
    }
    // A length of 0 marks an invalid UTF-8 sequence; otherwise the whole sequence is stepped over
    // at once.
    int n = utf8SequenceLength(p, end_);
    if (n == 0) {
      fail(Error("invalid UTF-8 in string", ErrorKind::Parse));
      return nullptr;
    }
    p += n;
  }
}

// Expects p < end_ and *p a minus sign or digit, as every caller checks first. A leading zero ends
// the integer part, so "012" scans as "0" and the "12" is left for the caller's next check to
// refuse.
const char* JsonReader::scanNumber(const char* p) {
  if (*p == '-') {
    ++p;
    if (p >= end_) {
      failEnd();
      return nullptr;
    }
    if (!isDigit(*p)) {
      failAt(p, "in numeric literal");
      return nullptr;
    }
  }
  if (*p == '0') {
    ++p;
  } else {
    while (p < end_ && isDigit(*p)) ++p;
  }
  if (p < end_ && *p == '.') {
    ++p;
    if (p >= end_) {
      failEnd();
      return nullptr;
    }
    if (!isDigit(*p)) {
      failAt(p, "after decimal point in numeric literal");
      return nullptr;
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  if (p < end_ && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end_ && (*p == '+' || *p == '-')) ++p;
    if (p >= end_) {
      failEnd();
      return nullptr;
    }
    if (!isDigit(*p)) {
      failAt(p, "in exponent of numeric literal");
      return nullptr;
    }
    while (p < end_ && isDigit(*p)) ++p;
  }
  return p;
}

const char* JsonReader::scanLiteral(const char* p) {
  // The word is chosen from the first byte, so callers only pass 't', 'f' or 'n'; e.g. "trve"
  // fails at 'v' with "in literal true (expecting 'u')".
  std::string_view word = *p == 't' ? "true" : *p == 'f' ? "false" : "null";
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p + i >= end_) {
      failEnd();
      return nullptr;
    }
    if (p[i] != word[i]) {
      failAt(p + i, fmt::format("in literal {} (expecting '{}')", word, word[i]));
      return nullptr;
    }
  }
  return p + word.size();
}

// Skips one value without recursion: level counts the containers opened here, objects tells per
// level which closer is expected, and the depth limit counts the reader's own depth_ too. raw, if
// given, receives the exact text of the value.
bool JsonReader::skipValue(std::string_view* raw) {
  skipWs();
  const char* start = p_;
  const char* p = p_;
  // Containers opened by this call: bit i set for an object at level i.
  std::uint64_t objects = 0;
  int level = 0;
  const int baseDepth = depth_;
  bool escaped = false;

  auto ws = [&] {
    while (p < end_ && isWs(*p)) ++p;
  };
  // Reads "key": leaving p at the member's value.
  auto memberKey = [&]() -> bool {
    ws();
    if (p >= end_) return failEnd();
    if (*p != '"') return failAt(p, "looking for beginning of object key string");
    const char* q = scanString(p + 1, escaped);
    if (!q) return false;
    p = q + 1;
    ws();
    if (p >= end_) return failEnd();
    if (*p != ':') return failAt(p, "after object key");
    ++p;
    return true;
  };

  for (;;) {
    // A value starts here.
    ws();
    if (p >= end_) return failEnd();
    char c = *p;
    if (c == '{' || c == '[') {
      // With maxDepth_ 64 and depth_ 2, the 63rd container opened here is refused.
      if (baseDepth + level >= maxDepth_) return fail(Error("exceeded max depth", ErrorKind::Parse));
      const bool obj = c == '{';
      if (obj)
        objects |= std::uint64_t{1} << level;
      else
        objects &= ~(std::uint64_t{1} << level);
      ++level;
      ++p;
      ws();
      // An empty container closes at once and goes to the after-value loop; otherwise the loop
      // restarts to read the first element, or for an object its key first.
      if (p < end_ && *p == (obj ? '}' : ']')) {
        ++p;
        --level;
      } else {
        if (obj && !memberKey()) return false;
        continue;
      }
    } else if (c == '"') {
      const char* q = scanString(p + 1, escaped);
      if (!q) return false;
      p = q + 1;
    } else if (c == '-' || isDigit(c)) {
      p = scanNumber(p);
      if (!p) return false;
    } else if (c == 't' || c == 'f' || c == 'n') {
      p = scanLiteral(p);
      if (!p) return false;
    } else {
      return failAt(p, "looking for beginning of value");
    }
    // After a value: close containers or move to the next member/element.
    for (;;) {
      // Level 0 means the starting value is complete; p_ moves only on success, since a failure
      // already moved it to the end.
      if (level == 0) {
        if (raw) *raw = std::string_view(start, static_cast<std::size_t>(p - start));
        p_ = p;
        return true;
      }
      ws();
      if (p >= end_) return failEnd();
      // Bit level-1 says whether the innermost open container is an object, choosing its closer
      // and its error message.
      const bool obj = (objects >> (level - 1)) & 1;
      if (*p == ',') {
        ++p;
        if (obj && !memberKey()) return false;
        break;
      }
      if (*p == (obj ? '}' : ']')) {
        ++p;
        --level;
        continue;
      }
      return failAt(p, obj ? "after object key:value pair" : "after array element");
    }
  }
}

// Validates and copies the next value's raw text in one pass: out is sized to all remaining input,
// scanString mirrors bytes into it while scanning, and the bytes after the last string are copied
// once skipValue ends. On failure the callback returns 0 and out is left empty.
bool JsonReader::copyValue(std::string& out) {
  skipWs();
  const char* start = p_;
  const std::size_t room = static_cast<std::size_t>(end_ - start);
  std::string_view raw;
  bool ok = false;
  // The callback's size argument is not used: g++ 12 passes the capacity.
  out.resize_and_overwrite(room, [&](char* buf, std::size_t) -> std::size_t {
    mirror_ = buf;
    mirrorFrom_ = start;
    copied_ = start;
    ok = skipValue(&raw);
    // mirror_ is cleared before leaving so no later read writes into out's buffer.
    mirror_ = nullptr;
    if (!ok) return 0;
    const char* rawEnd = raw.data() + raw.size();
    // Bytes after the value's last string, such as a trailing number or closing brackets, have not
    // been mirrored yet.
    if (rawEnd > copied_)
      std::memcpy(buf + (copied_ - start), copied_, static_cast<std::size_t>(rawEnd - copied_));
    return raw.size();
  });
  // A small value early in a long text should not hold on to the room.
  if (out.capacity() - out.size() > 4096 && out.capacity() > 2 * out.size()) out.shrink_to_fit();
  return ok;
}

// Without escapes out views the input itself; with escapes it views scratch, which the next decode
// into scratch overwrites.
bool JsonReader::readString(std::string_view& out, std::string& scratch) {
  skipWs();
  if (p_ >= end_) return failEnd();
  if (*p_ != '"') return failAt(p_, "looking for beginning of string");
  bool escaped = false;
  const char* q = scanString(p_ + 1, escaped);
  if (!q) return false;
  std::string_view body(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
  p_ = q + 1;
  if (!escaped) {
    out = body;
  } else {
    scratch.clear();
    unescapeJsonString(body, scratch);
    out = scratch;
  }
  return true;
}

bool JsonReader::readNumber(std::string_view& token) {
  skipWs();
  if (p_ >= end_) return failEnd();
  if (*p_ != '-' && !isDigit(*p_)) return failAt(p_, "looking for beginning of value");
  const char* q = scanNumber(p_);
  if (!q) return false;
  // Only the raw token is returned; callers convert it and check its range.
  token = std::string_view(p_, static_cast<std::size_t>(q - p_));
  p_ = q;
  return true;
}

bool JsonReader::readBool(bool& v) {
  char c = peek();
  if (c != 't' && c != 'f') return p_ >= end_ ? failEnd() : failAt(p_, "looking for beginning of value");
  const char* q = scanLiteral(p_);
  if (!q) return false;
  v = c == 't';
  p_ = q;
  return true;
}

bool JsonReader::readNull() {
  char c = peek();
  if (c != 'n') return p_ >= end_ ? failEnd() : failAt(p_, "looking for beginning of value");
  const char* q = scanLiteral(p_);
  if (!q) return false;
  p_ = q;
  return true;
}

bool JsonReader::beginObject() {
  char c = peek();
  // beginObject is followed by a nextMember loop that reads each member's value in turn.
  if (c != '{') return p_ >= end_ ? failEnd() : failAt(p_, "looking for beginning of object");
  if (!enter()) return false;
  ++p_;
  return true;
}

bool JsonReader::beginArray() {
  char c = peek();
  if (c != '[') return p_ >= end_ ? failEnd() : failAt(p_, "looking for beginning of array");
  if (!enter()) return false;
  ++p_;
  return true;
}

// Returning true with more false means the object closed and depth_ dropped by one. The first call
// accepts '}' or a key; later calls need a comma or '}', so "{"a":1,}" fails at the '}' after the
// comma.
bool JsonReader::nextMember(std::string_view& key, std::string& scratch, bool& more) {
  more = false;
  if (depth_ == 0) return fail(Error("json: no object is open", ErrorKind::Invalid));
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  skipWs();
  if (p_ >= end_) return failEnd();
  if (fresh_ & bit) {
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    if (*p_ != '"') return failAt(p_, "looking for beginning of object key string");
  } else {
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    if (*p_ != ',') return failAt(p_, "after object key:value pair");
    ++p_;
    skipWs();
    if (p_ >= end_) return failEnd();
    if (*p_ != '"') return failAt(p_, "looking for beginning of object key string");
  }
  // The bit is cleared before the key is read, so every later call demands a comma first.
  fresh_ &= ~bit;
  if (!readString(key, scratch)) return false;
  skipWs();
  if (p_ >= end_) return failEnd();
  if (*p_ != ':') return failAt(p_, "after object key");
  ++p_;
  more = true;
  return true;
}

bool JsonReader::nextElement(bool& more) {
  more = false;
  if (depth_ == 0) return fail(Error("json: no array is open", ErrorKind::Invalid));
  const std::uint64_t bit = std::uint64_t{1} << (depth_ - 1);
  skipWs();
  if (p_ >= end_) return failEnd();
  // ']' is accepted on any call, closing the array; otherwise a comma is needed except before the
  // first element.
  if (*p_ == ']') {
    ++p_;
    --depth_;
    return true;
  }
  if (!(fresh_ & bit)) {
    if (*p_ != ',') return failAt(p_, "after array element");
    ++p_;
  }
  fresh_ &= ~bit;
  more = true;
  return true;
}

// Only whitespace may follow the top-level value.
bool JsonReader::finish() {
  skipWs();
  if (p_ < end_) return failAt(p_, "after top-level value");
  return true;
}

void unescapeJsonString(std::string_view body, std::string& out) {
  const char* p = body.data();
  const char* end = p + body.size();
  while (p < end) {
    const char* q = static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!q) {
      out.append(p, end);
      return;
    }
    out.append(p, q);
    p = q + 1;
    if (p >= end) break;
    char e = *p++;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        const char* bad = nullptr;
        int hex = readHex4(p, end, &bad);
        if (hex < 0) {
          out += "\xEF\xBF\xBD";  // not from the reader: keep the output valid UTF-8
          p = bad;
          break;
        }
        std::uint32_t cp = static_cast<std::uint32_t>(hex);
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          std::uint32_t lo = static_cast<std::uint32_t>(readHex4(p + 2, end, &bad));
          if (lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          }
        }
        appendUtf8(out, cp);
        break;
      }
      default: out += e; break;  // '"', '\\', '/'
    }
  }
}

}  // namespace base
