/*
 * Typed decoding helpers on the JsonReader held in a DecodeContext: each one peeks at the next
 * value's kind, reads it and converts it with range checks. On any mismatch it records an error
 * through the reader's fail, so the first error is the one reported. Messages name the value's
 * kind or number text, the quoted field key if there is one, and the target type. finishDecode
 * turns the outcome into a Result, optionally requiring that nothing follows the value.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/json.hpp"

namespace base::json_detail {

namespace {

// E.g. what "string", key id, type int gives `json: cannot unmarshal string into field "id" of
// type int`; an empty key gives "into value of type int".
Error cannotUnmarshal(std::string_view what, std::string_view key, std::string_view type) {
  if (key.empty())
    return Error(fmt::format("json: cannot unmarshal {} into value of type {}", what, type),
                 ErrorKind::Parse);
  std::string quoted;
  appendJsonString(quoted, key);
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, quoted, type),
               ErrorKind::Parse);
}

// The kind of the next value, or empty when it does not start a value.
std::string_view kindOf(char c) {
  switch (c) {
    case '"': return "string";
    case '{': return "object";
    case '[': return "array";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return (c == '-' || (c >= '0' && c <= '9')) ? "number" : "";
  }
}

// Reads a number token for an integer field, refusing fractions and exponents.
bool integerToken(DecodeContext& c, std::string_view key, std::string_view type,
                  std::string_view& token) {
  if (kindOf(c.r.peek()) != "number") return mismatch(c, key, type);
  if (!c.r.readNumber(token)) return false;
  // Fractions and exponents are refused by their text alone, so "1.0" and "1e3" fail even though
  // their value is whole.
  if (token.find_first_of(".eE") != std::string_view::npos)
    return c.r.fail(cannotUnmarshal(fmt::format("number {}", token), key, type));
  return true;
}

}  // namespace

bool mismatch(DecodeContext& c, std::string_view key, std::string_view type) {
  std::string_view kind = kindOf(c.r.peek());
  // Not a value at all: report the syntax error instead.
  if (kind.empty()) return c.r.skipValue();
  return c.r.fail(cannotUnmarshal(kind, key, type));
}

bool readInteger(DecodeContext& c, std::string_view key, std::string_view type, std::int64_t min,
                 std::int64_t max, std::int64_t& out) {
  std::string_view token;
  if (!integerToken(c, key, type, token)) return false;
  std::int64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars fails beyond the 64-bit range, and min/max narrow it to the field type; e.g. with
  // 0..255, token 300 fails.
  if (r.ec != std::errc() || v < min || v > max)
    return c.r.fail(cannotUnmarshal(fmt::format("number {}", token), key, type));
  out = v;
  return true;
}

bool readUnsigned(DecodeContext& c, std::string_view key, std::string_view type, std::uint64_t max,
                  std::uint64_t& out) {
  std::string_view token;
  if (!integerToken(c, key, type, token)) return false;
  std::uint64_t v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars refuses the sign of a negative number, as it should here.
  if (r.ec != std::errc() || r.ptr != token.data() + token.size() || v > max)
    return c.r.fail(cannotUnmarshal(fmt::format("number {}", token), key, type));
  out = v;
  return true;
}

bool readDouble(DecodeContext& c, std::string_view key, double& out) {
  if (kindOf(c.r.peek()) != "number") return mismatch(c, key, "float64");
  std::string_view token;
  if (!c.r.readNumber(token)) return false;
  double v = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), v);
  // from_chars reports both overflow and underflow as out of range; strtod separates them, so
  // "1e-400" reads as the nearest small value and "1e400" gives infinity and an error.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest value (zero); overflow is an error.
    std::string copy(token);
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return c.r.fail(cannotUnmarshal(fmt::format("number {}", token), key, "float64"));
  } else if (r.ec != std::errc()) {
    return c.r.fail(cannotUnmarshal(fmt::format("number {}", token), key, "float64"));
  }
  out = v;
  return true;
}

bool readTime(DecodeContext& c, std::string_view key, TimePoint& out) {
  if (c.r.peek() != '"') return mismatch(c, key, "Time");
  std::string_view s;
  // The string is read through scratch, then parsed as an RFC 3339 time; a parse error is passed
  // on unchanged.
  if (!c.r.readString(s, c.scratch)) return false;
  auto t = parseRFC3339(s);
  if (!t) return c.r.fail(std::move(t.error()));
  out = *t;
  return true;
}

bool unknownField(DecodeContext& c, std::string_view key) {
  std::string quoted;
  appendJsonString(quoted, key);
  return c.r.fail(Error(fmt::format("json: unknown field {}", quoted), ErrorKind::Parse));
}

Result<void> finishDecode(JsonReader& r, bool ok, const DecodeOptions& opt) {
  // A failed read or, when rejectTrailing is set, any text after the value turns into the reader's
  // stored error.
  if (!ok || (opt.rejectTrailing && !r.finish())) return fail(r.takeError());
  return {};
}

}  // namespace base::json_detail
