/*
 * Covers the JSON layer: string and number formatting, the streaming JsonWriter, record encoding
 * and decoding driven by each type's jsonFields() tuple, the parsed value tree with its indent and
 * compact printers, the block scanners behind string handling, and time and optional fields.
 * Records encode fields in tuple order, drop omitEmpty fields at their zero value and keep RawJson
 * text; decoding is lenient by default (unknown keys skipped, duplicates overwrite, null clears,
 * trailing text ignored) and refuses unknown keys and trailing values only under kStrictDecode.
 * Nesting is capped at 64 levels for both record decoding and parseJson.
 */
#include "base/json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/json_dom.hpp"
#include "base/json_scan.hpp"

namespace {

struct Inner {
  std::int64_t n = 0;
  std::string s;

  // The tuple gives each key, its member pointer and its options; its order is the order in which
  // fields are written.
  static constexpr auto jsonFields() {
    // s carries omitEmpty, so an Inner with an empty s encodes as {"n":...} alone.
    return std::tuple{base::jsonField("n", &Inner::n), base::jsonField("s", &Inner::s, base::omitEmpty)};
  }
  // Defaulted equality lets the round-trip tests compare whole records.
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  std::string name;
  bool flag = false;
  std::int64_t count = 0;
  std::uint32_t mode = 0;
  std::uint64_t big = 0;
  double ratio = 0;
  std::vector<std::string> tags;
  std::vector<Inner> items;
  Inner inner;
  base::RawJson extra;
  std::map<std::string, std::int64_t> limits;

  // name, mode, items and inner lack omitEmpty, so they appear even at their zero values.
  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("name", &Outer::name),
                      base::jsonField("flag", &Outer::flag, base::omitEmpty),
                      base::jsonField("count", &Outer::count, base::omitEmpty),
                      base::jsonField("mode", &Outer::mode),
                      base::jsonField("big", &Outer::big, base::omitEmpty),
                      base::jsonField("ratio", &Outer::ratio, base::omitEmpty),
                      base::jsonField("tags", &Outer::tags, base::omitEmpty),
                      base::jsonField("items", &Outer::items),
                      base::jsonField("inner", &Outer::inner),
                      base::jsonField("extra", &Outer::extra, base::omitEmpty),
                      base::jsonField("limits", &Outer::limits, base::omitEmpty)};
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

// appendJsonString writes the quotes too, so the result is a complete JSON string token.
std::string jsonQuoted(std::string_view s) {
  std::string out;
  base::appendJsonString(out, s);
  return out;
}

TEST(JsonString, Escaping) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string_view("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\b\f", R"("\u0008\u000c")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caff\xc3\xa8 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"caff\xc3\xa8 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: each bad byte becomes U+FFFD.
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                     // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},           // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"}, // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (auto [in, want] : cases) EXPECT_EQ(jsonQuoted(in), want) << want;

  // Long strings take the block path; the special byte sits past the blocks.
  std::string longText(100, 'x');
  longText[77] = '\n';
  // The expected text splits at the newline: 77 plain bytes, the \n escape, then the remaining 22.
  std::string want = "\"" + std::string(77, 'x') + "\\n" + std::string(22, 'x') + "\"";
  EXPECT_EQ(jsonQuoted(longText), want);
}

TEST(JsonNumber, DoubleFormatting) {
  // Plain decimal covers magnitudes from 1e-6 up to below 1e21, with exponent form outside that
  // range, a signed exponent and no zero padding. The output is the shortest text that reads back
  // to the same double, so 1.0/3 shows 16 digits and 12345678901234567890.0 prints as
  // 12345678901234567000. NaN and infinity become null; -0 keeps its sign.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.000123, "0.000123"},
      {100, "100"},
      {1.5e-5, "0.000015"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-10, "-2.5e-10"},
      {5e-324, "5e-324"},
      {1e-100, "1e-100"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (auto [v, want] : cases) {
    std::string out;
    base::appendJsonDouble(out, v);
    EXPECT_EQ(out, want);
  }
}

TEST(JsonWriter, CompactAndIndentedLayout) {
  auto build = [](base::JsonWriter& w) {
    // Each call returns the writer so calls chain; the writer adds the commas and, when indenting,
    // the newlines, so the caller states only the structure.
    w.beginObject()
        .key("a").int64(-1)
        .key("b").beginArray().uint64(18446744073709551615u).boolean(true).null().endArray()
        .key("e").beginObject().endObject()
        .key("f").beginArray().endArray()
        .key("g").base64("foo")
        .key("r").raw(R"({"x":[1, 2]})")
        .endObject();
  };
  std::string compact, indented;
  // With no indent string there is no whitespace, except inside raw text, which is copied as given
  // ("[1, 2]").
  base::JsonWriter c(compact);
  build(c);
  EXPECT_EQ(compact,
            R"({"a":-1,"b":[18446744073709551615,true,null],"e":{},"f":[],"g":"Zm9v","r":{"x":[1, 2]}})");
  // With an indent string each level adds one copy of it and empty containers stay "{}" and "[]";
  // the raw member is laid out again at the same indentation instead of being copied.
  base::JsonWriter i(indented, "  ");
  build(i);
  EXPECT_EQ(indented, R"({
  "a": -1,
  "b": [
    18446744073709551615,
    true,
    null
  ],
  "e": {},
  "f": [],
  "g": "Zm9v",
  "r": {
    "x": [
      1,
      2
    ]
  }
})");
}

TEST(JsonRecord, EncodeKeepsOrderAndOmitsEmpty) {
  Outer empty;
  // The zero Outer keeps only the fields without omitEmpty, and inner's empty s is dropped too.
  EXPECT_EQ(base::encodeJson(empty), R"({"name":"","mode":0,"items":[],"inner":{"n":0}})");

  Outer o;
  o.name = "a\"b";
  o.flag = true;
  o.count = -3;
  // 0644 is an octal literal, so it encodes as decimal 420.
  o.mode = 0644;
  o.big = 18446744073709551615u;
  o.ratio = 0.5;
  o.tags = {"x", "y"};
  o.items = {Inner{1, "one"}, Inner{2, ""}};
  o.inner = Inner{7, "seven"};
  o.extra.text = R"({"k":[1,2]})";
  // b is inserted before a, but std::map iterates in key order, so "a" comes first in the output.
  o.limits = {{"b", 2}, {"a", 1}};
  const std::string text = base::encodeJson(o);
  EXPECT_EQ(text,
            R"({"name":"a\"b","flag":true,"count":-3,"mode":420,"big":18446744073709551615,)"
            R"("ratio":0.5,"tags":["x","y"],"items":[{"n":1,"s":"one"},{"n":2}],)"
            R"("inner":{"n":7,"s":"seven"},"extra":{"k":[1,2]},"limits":{"a":1,"b":2}})");
  // Decoding the encoder's own output must give back an equal record, RawJson text included.
  auto back = base::decodeJson<Outer>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, o);
}

TEST(JsonRecord, DecodeLenient) {
  // The unknown member holds nested arrays, objects and null, all of which must be skipped cleanly
  // before the known keys are read.
  auto r = base::decodeJson<Outer>(
      R"( {"unknown":{"deep":[1,{"x":null}]},"name":"n\u00e8","count":5,"count":6,)"
      R"("tags":null,"inner":{"n":-9,"zz":1},"extra":  [ 1 , 2 ] ,"ratio":1e-400} )");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->name, "n\xc3\xa8");
  EXPECT_EQ(r->count, 6);  // the last duplicate wins
  // null for a vector field leaves it empty rather than failing.
  EXPECT_TRUE(r->tags.empty());
  EXPECT_EQ(r->inner.n, -9);
  EXPECT_EQ(r->extra.text, "[ 1 , 2 ]");  // raw text kept exactly
  // 1e-400 underflows to zero and is accepted, whereas 1e400 overflows and is refused in
  // DecodeErrors.
  EXPECT_EQ(r->ratio, 0.0);

  // null empties a field that an earlier duplicate had set.
  auto n = base::decodeJson<Outer>(R"({"name":"x","name":null,"items":[{"n":1}],"items":null})");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->name, "");
  EXPECT_TRUE(n->items.empty());

  // Raw text read from indented input is written back on one line.
  auto pretty = base::decodeJson<Outer>("{\"extra\": [\n  1,\n  {\"a\": \"x y\"}\n]}");
  ASSERT_TRUE(pretty);
  // The raw member's newlines and indentation are gone, but the space inside the string "x y"
  // survives.
  EXPECT_EQ(base::encodeJson(*pretty), R"({"name":"","mode":0,"items":[],"inner":{"n":0},"extra":[1,{"a":"x y"}]})");

  // A top-level null is accepted and yields a default record.
  EXPECT_TRUE(base::decodeJson<Outer>("null"));
  EXPECT_TRUE(base::decodeJson<Outer>(R"({"name":"x"} trailing)"));  // only strict refuses it
}

TEST(JsonRecord, DecodeErrors) {
  // Integer fields take only plain integer literals in range: 1.5 and even 1e2 are refused, as are
  // 2^63 for int64, -1 and 2^32 for uint32, and 2^64 for uint64. Type mismatches name the JSON
  // kind and the field's type, with the element type for a mismatch inside an array; syntax errors
  // carry no field name.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"count":"5"})", R"(json: cannot unmarshal string into field "count" of type int64)"},
      {R"({"count":1.5})", R"(json: cannot unmarshal number 1.5 into field "count" of type int64)"},
      {R"({"count":1e2})", R"(json: cannot unmarshal number 1e2 into field "count" of type int64)"},
      {R"({"count":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "count" of type int64)"},
      {R"({"mode":-1})", R"(json: cannot unmarshal number -1 into field "mode" of type uint32)"},
      {R"({"mode":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "mode" of type uint32)"},
      {R"({"big":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "big" of type uint64)"},
      {R"({"ratio":1e400})", R"(json: cannot unmarshal number 1e400 into field "ratio" of type float64)"},
      {R"({"flag":1})", R"(json: cannot unmarshal number into field "flag" of type bool)"},
      {R"({"name":true})", R"(json: cannot unmarshal bool into field "name" of type string)"},
      {R"({"tags":"x"})", R"(json: cannot unmarshal string into field "tags" of type array)"},
      {R"({"tags":[1]})", R"(json: cannot unmarshal number into field "tags" of type string)"},
      {R"({"inner":[]})", R"(json: cannot unmarshal array into field "inner" of type object)"},
      {R"([1])", R"(json: cannot unmarshal array into value of type object)"},
      {R"({"name":"x")", "unexpected end of JSON input"},
      {R"({"name":x})", "invalid character 'x' looking for beginning of value"},
      {R"({"extra":[1,]})", "invalid character ']' looking for beginning of value"},
      {"", "unexpected end of JSON input"},
  };
  for (auto [in, want] : cases) {
    auto r = base::decodeJson<Outer>(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
}

TEST(JsonRecord, StrictModeAndDepth) {
  // Strict mode still allows whitespace after the value.
  EXPECT_TRUE(base::decodeJson<Outer>(R"({"name":"x","inner":{"n":1}} )", base::kStrictDecode));
  // Unknown keys are refused at any depth, and any value or character after the top-level value is
  // an error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"name":"x","nope":1})", R"(json: unknown field "nope")"},
      {R"({"inner":{"n":1,"x":2}})", R"(json: unknown field "x")"},
      {R"({"name":"x"} {})", "invalid character '{' after top-level value"},
      {R"({"name":"x"}x)", "invalid character 'x' after top-level value"},
  };
  for (auto [in, want] : cases) {
    auto r = base::decodeJson<Outer>(in, base::kStrictDecode);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }

  // 64 levels in all are accepted, 65 are not, also inside a skipped member.
  auto nested = [](int levels) {
    // One object plus levels-1 arrays: nested(64) is 1 + 63 = 64 levels, which is accepted, and
    // nested(65) is 65, which is not.
    return R"({"extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(base::decodeJson<Outer>(nested(64)));
  EXPECT_EQ(base::decodeJson<Outer>(nested(65)).error().message(), "exceeded max depth");
  // The object plus 64 arrays make 65 levels; the key is unknown and would be skipped, yet the
  // depth limit still applies.
  std::string unknown = R"({"zz":)" + std::string(64, '[') + std::string(64, ']') + "}";
  EXPECT_EQ(base::decodeJson<Outer>(unknown).error().message(), "exceeded max depth");
}

TEST(JsonDom, IndentMatchesTwoSpaceLayout) {
  // parseJson keeps keys in input order, as the first expected layout shows.
  auto v = base::parseJson(R"({"b":[1,{"z":null,"a":"x"}],"a":{},"c":[],"d":1.5,"e":1e21,"f":"\u2028"})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(base::indentJson(*v), R"({
  "b": [
    1,
    {
      "z": null,
      "a": "x"
    }
  ],
  "a": {},
  "c": [],
  "d": 1.5,
  "e": 1e+21,
  "f": "\u2028"
})");
  // sortKeys orders keys at every level, including objects inside arrays.
  EXPECT_EQ(base::indentJson(*v, {.sortKeys = true}), R"({
  "a": {},
  "b": [
    1,
    {
      "a": "x",
      "z": null
    }
  ],
  "c": [],
  "d": 1.5,
  "e": 1e+21,
  "f": "\u2028"
})");
  EXPECT_EQ(base::compactJson(*v, {.sortKeys = true}),
            R"({"a":{},"b":[1,{"a":"x","z":null}],"c":[],"d":1.5,"e":1e+21,"f":"\u2028"})");

  // With numbersAsFloat each number goes through a double, so the 20-digit integer rounds to
  // 12345678901234567000 and 1000000000000000000000 prints as 1e+21.
  auto big = base::parseJson("[12345678901234567890, 1000000000000000000000]");
  ASSERT_TRUE(big);
  EXPECT_EQ(base::compactJson(*big, {.numbersAsFloat = true}), "[12345678901234567000,1e+21]");
}

TEST(JsonDom, RecordIndentedAndParseErrors) {
  Outer o;
  o.name = "n";
  o.items = {Inner{1, ""}};
  o.extra.text = R"({"k":[]})";
  // encodeJsonIndented gives the same two-space layout, indenting RawJson text again; the item's
  // empty s is still omitted.
  EXPECT_EQ(base::encodeJsonIndented(o), R"({
  "name": "n",
  "mode": 0,
  "items": [
    {
      "n": 1
    }
  ],
  "inner": {
    "n": 0
  },
  "extra": {
    "k": []
  }
})");

  // A trailing comma in an object fails at the point where a key string is expected.
  EXPECT_EQ(base::parseJson("{\"a\":1,}").error().message(),
            "invalid character '}' looking for beginning of object key string");
  EXPECT_EQ(base::parseJson("[1] 2").error().message(), "invalid character '2' after top-level value");
  // 65 bare arrays exceed the limit; 64 pass, with whitespace allowed around them.
  EXPECT_EQ(base::parseJson(std::string(65, '[') + std::string(65, ']')).error().message(),
            "exceeded max depth");
  EXPECT_TRUE(base::parseJson(" \n" + std::string(64, '[') + std::string(64, ']') + "\n"));
}

}  // namespace

namespace {

// Every block implementation stops at the same byte as the plain loop, for
// each kind of special byte at each offset around the block sizes, and the
// copying ones copy at least what they pass.
TEST(JsonScan, ImplementationsAgree) {
  // Quote, backslash, the lowest and highest control bytes, and the lowest and highest high-bit
  // bytes: each must stop every scanner.
  const char specials[] = {'"', '\\', '\x00', '\x1f', '\x80', '\xff'};
  // Each entry gives a scanner's name, its skip function and whether it also copies into a
  // destination.
  const auto impls = base::json_scan::skipImplementations();
  // At least two are needed for the comparison to mean anything.
  ASSERT_GE(impls.size(), 2u);
  // Lengths sit on and around 16, 32, 64 and 128, so every partial block and tail size is reached.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 64u, 65u, 127u, 128u, 129u, 300u}) {
    // at == len places no special byte, so the scanner must run to the end.
    for (std::size_t at = 0; at <= len; ++at) {
      for (char sp : specials) {
        std::string text(len, 'Q');
        // The filler cycles through nine ordinary printable characters, none of them special, so
        // the only stop is the byte placed at at.
        for (std::size_t i = 0; i < len; ++i) text[i] = "Az09+/= ~"[i % 9];
        if (at < len) text[at] = sp;
        const char* b = text.data();
        for (const auto& impl : impls) {
          std::string dst(len, '\x01');
          // Scanners that do not copy get a null destination.
          const char* got = impl.skip(b, b + len, impl.copies ? dst.data() : nullptr);
          // The returned pointer must sit on the special byte, or at the end when there is none.
          ASSERT_EQ(got - b, static_cast<std::ptrdiff_t>(at)) << impl.name << " len " << len << " at " << at;
          if (impl.copies) {
            // Only the prefix before the stop is compared; bytes from the stop onward may hold
            // anything.
            EXPECT_EQ(dst.substr(0, at), text.substr(0, at)) << impl.name;
          }
        }
      }
    }
  }
}

}  // namespace

namespace {

struct Stamped {
  // Encoded with the current local zone's offset.
  base::TimePoint at{};
  // Encoded in UTC with a Z suffix.
  base::UtcTime created;
  // omitEmpty leaves it out while empty, and a JSON null reads back as empty.
  std::optional<base::TimePoint> used;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("at", &Stamped::at), base::jsonField("created", &Stamped::created),
                      base::jsonField("used", &Stamped::used, base::omitEmpty)};
  }
};

// Times are written in the file's zone (local or UTC) and read back from either;
// an optional time is left out until it is set.
TEST(JsonRecord, TimesAndOptionals) {
  // TZ is saved so it can be restored at the end; tzset makes the C library reread it after each
  // change.
  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz ? oldTz : "";
  // A fixed named zone makes the expected local offset independent of the machine running the
  // test.
  setenv("TZ", "Europe/Rome", 1);
  tzset();

  using namespace std::chrono;
  Stamped s;
  // Whole seconds plus 250ms, so the fraction prints as .25 with trailing zeros dropped.
  s.at = base::TimePoint(seconds(1'781'000'000) + milliseconds(250));
  s.created.t = s.at;
  // The same instant appears as local time with the +02:00 offset and as UTC with Z, so the
  // wall-clock hours differ by two.
  EXPECT_EQ(base::encodeJson(s), R"({"at":"2026-06-09T12:13:20.25+02:00","created":"2026-06-09T10:13:20.25Z"})");
  s.used = s.at + hours(1);
  std::string text = base::encodeJson(s);
  EXPECT_EQ(text, R"({"at":"2026-06-09T12:13:20.25+02:00","created":"2026-06-09T10:13:20.25Z","used":"2026-06-09T13:13:20.25+02:00"})");

  // Both forms read back to the same instant, whichever zone the text used.
  auto back = base::decodeJson<Stamped>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->at, s.at);
  EXPECT_EQ(back->created, s.created);
  EXPECT_EQ(back->used, s.used);
  // A UTC string is accepted for the local-time field, and null leaves the optional empty.
  auto unused = base::decodeJson<Stamped>(R"({"at":"2026-06-09T10:13:20Z","used":null})");
  ASSERT_TRUE(unused);
  EXPECT_FALSE(unused->used.has_value());
  // Free text and bare numbers are not accepted as times.
  EXPECT_FALSE(base::decodeJson<Stamped>(R"({"at":"yesterday"})"));
  EXPECT_FALSE(base::decodeJson<Stamped>(R"({"at":12})"));

  // Restores the previous TZ, or removes it if there was none before.
  if (oldTz) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
