/*
 * Serializes values as JSON text into an output string, either compact or indented. Free helpers
 * turn integers, doubles and strings into JSON tokens. Each JsonWriter method appends one token
 * and keeps three pieces of state: level_ for nesting depth, comma_ for whether a value already
 * sits at this level, and afterKey_ for a value that follows its key. Every value method goes
 * through beforeValue and then sets comma_, so separators and line breaks come from one place. raw
 * reparses multi-line or nested text through copyValue so that it takes the writer's layout.
 */
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace base {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <class T>
void appendInteger(std::string& out, T v) {
  // Twenty-four bytes hold any 64-bit integer, which needs at most 20 digits plus a sign.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Re-emits a checked JSON value through w, so raw text follows w's layout.
bool copyValue(JsonReader& r, JsonWriter& w) {
  std::string scratch;
  switch (r.peek()) {
    case '{': {
      if (!r.beginObject()) return false;
      w.beginObject();
      for (;;) {
        std::string_view key;
        bool more = false;
        if (!r.nextMember(key, scratch, more)) return false;
        if (!more) break;
        w.key(key);
        if (!copyValue(r, w)) return false;
      }
      w.endObject();
      return true;
    }
    case '[': {
      if (!r.beginArray()) return false;
      w.beginArray();
      for (;;) {
        bool more = false;
        if (!r.nextElement(more)) return false;
        if (!more) break;
        if (!copyValue(r, w)) return false;
      }
      w.endArray();
      return true;
    }
    case '"': {
      std::string_view s;
      if (!r.readString(s, scratch)) return false;
      w.string(s);
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!r.readBool(b)) return false;
      w.boolean(b);
      return true;
    }
    case 'n':
      if (!r.readNull()) return false;
      w.null();
      return true;
    // Any other first byte is tried as a number, and a failed read ends the whole copy with false.
    default: {
      std::string_view token;
      if (!r.readNumber(token)) return false;
      w.raw(token);  // a number token is written as it is in any layout
      return true;
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // skipPlainShort stops at the first byte that needs attention, so plain runs are appended in
    // bulk and only that byte goes through the cases below.
    const char* q = json_scan::skipPlainShort(p, end, nullptr);
    out.append(p, q);
    if (q >= end) break;
    p = q;
    auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '"': out += "\\\""; ++p; continue;
      case '\\': out += "\\\\"; ++p; continue;
      case '\n': out += "\\n"; ++p; continue;
      case '\r': out += "\\r"; ++p; continue;
      case '\t': out += "\\t"; ++p; continue;
      default: break;
    }
    if (c < 0x20) {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(esc, 6);
      ++p;
      continue;
    }
    // Reaching here means c >= 0x80. Each invalid byte becomes one U+FFFD escape and the scan
    // moves on by a single byte, so two stray continuation bytes give two replacements.
    int n = json_scan::utf8SequenceLength(p, end);
    if (n == 0) {
      out += "\\ufffd";
      ++p;
      continue;
    }
    // U+2028 and U+2029 end lines in some readers.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
        (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8) {
      // The 0xFE mask accepts third bytes 0xA8 and 0xA9 together; 0xA8 gives U+2028 and 0xA9 gives
      // U+2029.
      out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(p, static_cast<std::size_t>(n));
    }
    p += n;
  }
  out += '"';
}

void appendJsonDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // The shortest digits come from the exponent form; the plain form is laid
  // out from them, so large integers read 12345678901234567000 rather than
  // the exact binary value.
  char buf[64];
  // Example: 0.00123 prints as 1.23e-03, giving digits 123 and exp -3, hence "0." plus two zeros
  // plus 123. 1500 gives 1.5e+03 and digits 15, padded to 1500. 12.5 gives 1.25e+01 and is split
  // to 12.5.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const double a = std::fabs(v);
  // Zero takes the plain form and prints as 0, or as -0 for negative zero.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::size_t n = sci.size();
    // "1e-07" is written "1e-7"
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars does not accept a leading '+', so that sign is stepped over; a '-' is read as part
  // of the number.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
}

void JsonWriter::newline() {
  out_ += '\n';
  for (int i = 0; i < level_; ++i) out_ += indent_;
}

// A value straight after a key stays on the key's line. Any other value is separated from its
// previous sibling and, in indented output, starts its own line unless it is at the top level.
void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (comma_) out_ += ',';
  if (!indent_.empty() && level_ > 0) newline();
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  ++level_;
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  --level_;
  // comma_ is true here only if the container holds a member, so empty containers print as {} and
  // [] with no line break. Setting comma_ afterwards marks the closed container as a value of its
  // parent.
  if (comma_ && !indent_.empty()) newline();
  out_ += '}';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  ++level_;
  comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  --level_;
  if (comma_ && !indent_.empty()) newline();
  out_ += ']';
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  if (comma_) out_ += ',';
  // In indented output each key starts its own line at the current depth.
  if (!indent_.empty()) newline();
  appendJsonString(out_, k);
  out_ += indent_.empty() ? ":" : ": ";
  // key sets comma_ itself; the value's beforeValue then uses afterKey_ to skip the separator.
  afterKey_ = true;
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJsonString(out_, s);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::int64(std::int64_t v) {
  beforeValue();
  appendInteger(out_, v);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::uint64(std::uint64_t v) {
  beforeValue();
  appendInteger(out_, v);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  beforeValue();
  appendJsonDouble(out_, v);
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // Indented output lays raw text out like the rest; compact output must
  // never carry a line break, which in valid JSON can only be layout.
  const bool reflow = indent_.empty()
                          ? json.find_first_of("\r\n") != std::string_view::npos
                          : !json.empty() && (json.front() == '{' || json.front() == '[' ||
                                              json.find_first_of(" \t\r\n") != std::string_view::npos);
  // Text that does not parse as one complete value is not reflowed and falls through to be
  // appended unchanged.
  if (reflow) {
    JsonReader check(json);
    if (check.skipValue() && check.finish()) {
      JsonReader r(json);
      copyValue(r, *this);
      return *this;
    }
  }
  beforeValue();
  out_ += json;
  comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::base64(std::string_view bytes) {
  beforeValue();
  out_ += '"';
  appendBase64(out_, bytes);
  out_ += '"';
  comma_ = true;
  return *this;
}

}  // namespace base
