// JSON without a DOM: a compact (or indented) writer that appends to a
// string, a validating pull reader, and records that declare their fields
// once and get encoding and decoding from that list.
//
//   struct Point {
//     std::int64_t x = 0;
//     std::string label;
//     static constexpr auto jsonFields() {
//       return std::tuple{base::jsonField("x", &Point::x),
//                         base::jsonField("label", &Point::label, base::omitEmpty)};
//     }
//   };
//   std::string text = base::encodeJson(p);            // {"x":1,"label":"a"}
//   base::Result<Point> q = base::decodeJson<Point>(text);
//
// The DOM side (parsing to a value, indenting a value) is in json_dom.hpp.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace base {

// Deepest nesting of objects and arrays accepted from outside input.
inline constexpr int kMaxJsonDepth = 64;

// ---------------------------------------------------------------- writing

// A quoted JSON string. Control characters, U+2028 and U+2029 are escaped,
// so the output never holds a raw line break; each byte that is not valid
// UTF-8 becomes \ufffd, so the output is always valid JSON.
void appendJsonString(std::string& out, std::string_view s);
// Shortest text that reads back to the same double; exponent form below
// 1e-6 and from 1e21 on ("1e-7", "1e+21"). Not-a-number and infinities,
// which JSON cannot hold, are written as null.
void appendJsonDouble(std::string& out, double v);

class JsonWriter {
 public:
  // indent empty: compact. Otherwise one level of indentation per nesting,
  // a line per member or element and ": " after keys; empty containers
  // stay "{}" and "[]".
  explicit JsonWriter(std::string& out, std::string_view indent = {})
      : out_(out), indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& int64(std::int64_t v);
  JsonWriter& uint64(std::uint64_t v);
  JsonWriter& number(double v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // One complete JSON value, written as it is; re-laid out in indented mode,
  // and in compact mode when it holds line breaks.
  JsonWriter& raw(std::string_view json);
  // A string holding the base64 text of bytes, encoded straight into the output.
  JsonWriter& base64(std::string_view bytes);

  std::string& out() { return out_; }

 private:
  void beforeValue();
  void newline();

  std::string& out_;
  std::string_view indent_;
  int level_ = 0;
  bool comma_ = false;     // a member or element precedes at this level
  bool afterKey_ = false;  // the next value belongs to the key just written
};

// ---------------------------------------------------------------- reading

// A pull reader over one JSON text that checks the full grammar as it goes:
// escapes, \u surrogate pairs, UTF-8, numbers, literals and a nesting bound.
// Each operation returns false on bad input and error() tells why, in the
// wording of the usual JSON errors ("unexpected end of JSON input",
// "invalid character 'x' looking for beginning of value").
class JsonReader {
 public:
  // maxDepth is capped at 64.
  explicit JsonReader(std::string_view text, int maxDepth = kMaxJsonDepth);

  // The next byte after whitespace, '\0' at the end of the input.
  char peek();
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Checks one whole value and, when raw is given, returns its exact text.
  bool skipValue(std::string_view* raw = nullptr);
  // Checks one whole value and sets out to its exact text, copying as it
  // checks: one pass over a large value instead of two.
  bool copyValue(std::string& out);
  // The next value must be a string; out is its unescaped content, pointing
  // into the input when it has no escapes and into scratch otherwise.
  bool readString(std::string_view& out, std::string& scratch);
  // The next value must be a number; token is its text.
  bool readNumber(std::string_view& token);
  bool readBool(bool& v);
  bool readNull();

  // Objects: beginObject, then nextMember until more comes back false.
  bool beginObject();
  bool nextMember(std::string_view& key, std::string& scratch, bool& more);
  // Arrays: beginArray, then nextElement until more comes back false; after
  // each true the element is read with any of the operations above.
  bool beginArray();
  bool nextElement(bool& more);

  // Only whitespace may follow.
  bool finish();

  const Error& error() const { return err_; }
  Error takeError() { return std::move(err_); }
  // Lets a decoder built on the reader report its own errors the same way.
  bool fail(Error e);

 private:
  bool failAt(const char* p, std::string_view context);
  bool failEnd();
  bool enter();
  const char* scanString(const char* p, bool& escaped);
  const char* scanNumber(const char* p);
  const char* scanLiteral(const char* p);
  void skipWs();
  char* mirrorAt(const char* p) const { return mirror_ + (p - mirrorFrom_); }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;
  int maxDepth_;
  std::uint64_t fresh_ = 0;  // bit d: the container at depth d has no member yet
  // While copyValue runs: the copy's buffer, the input byte it starts at,
  // and how far the input has been copied.
  char* mirror_ = nullptr;
  const char* mirrorFrom_ = nullptr;
  const char* copied_ = nullptr;
  Error err_;
};

// Unescapes the body of a JSON string already checked by the reader.
void unescapeJsonString(std::string_view body, std::string& out);

// ---------------------------------------------------------------- records

// A field that holds the exact text of one JSON value; empty means absent
// (written as null unless the field is omitted when empty).
struct RawJson {
  std::string text;
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJson&, const RawJson&) = default;
};

struct OmitEmpty {};
// Marks a field that is left out when it holds the empty string, false,
// zero or an empty list.
inline constexpr OmitEmpty omitEmpty{};

template <class C, class M>
struct JsonField {
  std::string_view key;
  M C::*member;
  bool omit;
};

template <class C, class M>
constexpr JsonField<C, M> jsonField(std::string_view key, M C::*member) {
  return {key, member, false};
}
template <class C, class M>
constexpr JsonField<C, M> jsonField(std::string_view key, M C::*member, OmitEmpty) {
  return {key, member, true};
}

// A record: a type with a static jsonFields() returning a tuple of jsonField.
template <class T>
concept JsonRecord = requires { T::jsonFields(); };

struct DecodeOptions {
  bool rejectUnknown = false;   // `json: unknown field "x"`
  bool rejectTrailing = false;  // anything but whitespace after the value
  int maxDepth = kMaxJsonDepth;
};
// Refuses unknown members and trailing data.
inline constexpr DecodeOptions kStrictDecode{true, true, kMaxJsonDepth};

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class Cmp, class A>
struct IsStringMap<std::map<std::string, T, Cmp, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, RawJson> ||
                IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return false;  // records are always written
}

template <class T>
void writeValue(JsonWriter& w, const T& v);

template <JsonRecord T>
void writeRecord(JsonWriter& w, const T& rec) {
  w.beginObject();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fld) {
          const auto& v = rec.*(fld.member);
          if (fld.omit && isEmpty(v)) return;
          w.key(fld.key);
          writeValue(w, v);
        };
        (one(f), ...);
      },
      T::jsonFields());
  w.endObject();
}

template <class T>
void writeValue(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    w.string(v);
  else if constexpr (std::is_same_v<T, bool>)
    w.boolean(v);
  else if constexpr (std::is_same_v<T, RawJson>)
    v.text.empty() ? w.null() : w.raw(v.text);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>)
    w.int64(v);
  else if constexpr (std::is_integral_v<T>)
    w.uint64(v);
  else if constexpr (std::is_floating_point_v<T>)
    w.number(v);
  else if constexpr (std::is_same_v<T, TimePoint>)
    w.string(formatRFC3339NanoLocal(v));
  else if constexpr (std::is_same_v<T, UtcTime>)
    w.string(formatRFC3339NanoUTC(v.t));
  else if constexpr (IsOptional<T>::value) {
    if (v) writeValue(w, *v);
    else w.null();
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) writeValue(w, e);
    w.endArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      writeValue(w, e);
    }
    w.endObject();
  } else if constexpr (JsonRecord<T>)
    writeRecord(w, v);
  else
    static_assert(kAlwaysFalse<T>, "type cannot be written as JSON");
}

// What the decoder needs besides the reader.
struct DecodeContext {
  JsonReader& r;
  bool rejectUnknown;
  std::string scratch;
};

// Non-template helpers (json_record.cpp).
bool mismatch(DecodeContext& c, std::string_view key, std::string_view type);
bool readInteger(DecodeContext& c, std::string_view key, std::string_view type, std::int64_t min,
                 std::int64_t max, std::int64_t& out);
bool readUnsigned(DecodeContext& c, std::string_view key, std::string_view type, std::uint64_t max,
                  std::uint64_t& out);
bool readDouble(DecodeContext& c, std::string_view key, double& out);
bool readTime(DecodeContext& c, std::string_view key, TimePoint& out);
bool unknownField(DecodeContext& c, std::string_view key);

template <class T>
constexpr std::string_view typeName() {
  if constexpr (std::is_same_v<T, std::int64_t>) return "int64";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "int32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "uint64";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "uint32";
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) return "int";
  else return "uint";
}

template <class T>
bool readValue(DecodeContext& c, std::string_view key, T& v);

template <JsonRecord T>
bool readRecord(DecodeContext& c, std::string_view key, T& rec) {
  if (c.r.peek() != '{') return mismatch(c, key, "object");
  if (!c.r.beginObject()) return false;
  std::string keyScratch;
  for (;;) {
    std::string_view k;
    bool more = false;
    if (!c.r.nextMember(k, keyScratch, more)) return false;
    if (!more) return true;
    bool found = false, ok = true;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& fld) {
            if (found || fld.key != k) return;
            found = true;
            ok = readValue(c, fld.key, rec.*(fld.member));
          };
          (one(f), ...);
        },
        T::jsonFields());
    if (!found) ok = c.rejectUnknown ? unknownField(c, k) : c.r.skipValue();
    if (!ok) return false;
  }
}

template <class T>
bool readValue(DecodeContext& c, std::string_view key, T& v) {
  if (c.r.peek() == 'n') {
    // null leaves the field empty
    if (!c.r.readNull()) return false;
    v = T{};
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    std::string_view s;
    if (c.r.peek() != '"') return mismatch(c, key, "string");
    if (!c.r.readString(s, c.scratch)) return false;
    v.assign(s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.r.peek() != 't' && c.r.peek() != 'f') return mismatch(c, key, "bool");
    return c.r.readBool(v);
  } else if constexpr (std::is_same_v<T, RawJson>) {
    std::string_view raw;
    if (!c.r.skipValue(&raw)) return false;
    v.text.assign(raw);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t x = 0;
    if (!readInteger(c, key, typeName<T>(), std::numeric_limits<T>::min(),
                     std::numeric_limits<T>::max(), x))
      return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t x = 0;
    if (!readUnsigned(c, key, typeName<T>(), std::numeric_limits<T>::max(), x)) return false;
    v = static_cast<T>(x);
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    return readDouble(c, key, v);
  } else if constexpr (std::is_same_v<T, TimePoint>) {
    return readTime(c, key, v);
  } else if constexpr (std::is_same_v<T, UtcTime>) {
    return readTime(c, key, v.t);
  } else if constexpr (IsOptional<T>::value) {
    return readValue(c, key, v.emplace());
  } else if constexpr (IsVector<T>::value) {
    if (c.r.peek() != '[') return mismatch(c, key, "array");
    if (!c.r.beginArray()) return false;
    v.clear();
    for (;;) {
      bool more = false;
      if (!c.r.nextElement(more)) return false;
      if (!more) return true;
      v.emplace_back();
      if (!readValue(c, key, v.back())) return false;
    }
  } else if constexpr (IsStringMap<T>::value) {
    if (c.r.peek() != '{') return mismatch(c, key, "object");
    if (!c.r.beginObject()) return false;
    v.clear();
    std::string keyScratch;
    for (;;) {
      std::string_view k;
      bool more = false;
      if (!c.r.nextMember(k, keyScratch, more)) return false;
      if (!more) return true;
      if (!readValue(c, key, v[std::string(k)])) return false;
    }
  } else if constexpr (JsonRecord<T>) {
    return readRecord(c, key, v);
  } else {
    static_assert(kAlwaysFalse<T>, "type cannot be read from JSON");
  }
}

Result<void> finishDecode(JsonReader& r, bool ok, const DecodeOptions& opt);

}  // namespace json_detail

// Compact JSON of a record, keys in declared order.
template <JsonRecord T>
void appendJson(std::string& out, const T& rec) {
  JsonWriter w(out);
  json_detail::writeRecord(w, rec);
}
template <JsonRecord T>
std::string encodeJson(const T& rec) {
  std::string out;
  appendJson(out, rec);
  return out;
}
// Two-space indentation, keys in declared order, no final line feed.
template <JsonRecord T>
std::string encodeJsonIndented(const T& rec) {
  std::string out;
  JsonWriter w(out, "  ");
  json_detail::writeRecord(w, rec);
  return out;
}

// Fills rec from text: missing keys keep their value, unknown keys are
// skipped (or refused), null empties a field, a value of the wrong type is
// an error. The whole value is checked even where it is skipped.
template <JsonRecord T>
Result<void> decodeJsonInto(std::string_view text, T& rec, const DecodeOptions& opt = {}) {
  JsonReader r(text, opt.maxDepth);
  json_detail::DecodeContext c{r, opt.rejectUnknown, {}};
  return json_detail::finishDecode(r, json_detail::readValue(c, {}, rec), opt);
}
template <JsonRecord T>
Result<T> decodeJson(std::string_view text, const DecodeOptions& opt = {}) {
  T rec{};
  if (auto r = decodeJsonInto(text, rec, opt); !r) return fail(std::move(r.error()));
  return rec;
}

}  // namespace base
