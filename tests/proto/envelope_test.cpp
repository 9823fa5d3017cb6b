#include "proto/envelope.hpp"

#include <gtest/gtest.h>

namespace {

struct Valid {
  std::string_view line, type, id, data;
};

TEST(DecodeEnvelope, ValidLines) {
  const Valid cases[] = {
      {"{\"type\":\"ping\"}\n", "ping", "", ""},
      {" \t{ \"type\" : \"ping\" , \"id\" : \"7\" }\r\n ", "ping", "7", ""},
      {R"({"type":"a\"b\\c\u00e8\ud83d\ude00\/"})", "a\"b\\c\xc3\xa8\xf0\x9f\x98\x80/", "", ""},
      {R"({"data":null,"type":"x"})", "x", "", "null"},
      {R"({"type":null,"id":null})", "", "", ""},
      // Data kept byte for byte: spacing, unknown keys, their order, escapes.
      {R"({"type":"t","data":{ "z" :1, "a":[true,false,null,-0.5e+3,"\u0041\n"],"q":{}} ,"x":9})", "t",
       "", R"({ "z" :1, "a":[true,false,null,-0.5e+3,"\u0041\n"],"q":{}})"},
      {R"({"type":"t","data":"str"})", "t", "", R"("str")"},
      {R"({"type":"t","data":12})", "t", "", "12"},
      // Duplicates: the last one wins; keys compare after unescaping.
      {R"({"type":"a","type":"b","data":1,"data":[2]})", "b", "", "[2]"},
      {R"({"type":"a","\u0074ype":"b"})", "b", "", ""},
      {R"({"type":1,"type":"ok"})", "ok", "", ""},
      {R"({"other":{"type":"inner"},"type":"outer"})", "outer", "", ""},
      {"{}", "", "", ""},
  };
  for (const auto& c : cases) {
    auto env = proto::decodeEnvelope(c.line);
    ASSERT_TRUE(env) << c.line << ": " << env.error().message();
    EXPECT_EQ(env->type, c.type) << c.line;
    EXPECT_EQ(env->id, c.id) << c.line;
    EXPECT_EQ(env->data, c.data) << c.line;
    // The scanner reads the same fields without copying them.
    auto view = proto::scanEnvelope(c.line);
    ASSERT_TRUE(view) << c.line;
    EXPECT_EQ(view->type, c.type) << c.line;
    EXPECT_EQ(view->data, c.data) << c.line;
    if (!c.data.empty()) EXPECT_GE(view->data.data(), c.line.data()) << c.line;
  }
}

TEST(DecodeEnvelope, InvalidLines) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "unexpected end of JSON input"},
      {"\n", "unexpected end of JSON input"},
      {"[1,2]\n", "envelope is not a JSON object"},
      {"\"ping\"", "envelope is not a JSON object"},
      {"null", "envelope is not a JSON object"},
      {"[1,2", "unexpected end of JSON input"},
      {"{\"type\":\"ping\"", "unexpected end of JSON input"},
      {"{\"type\":\"pi", "unexpected end of JSON input"},
      {"{\"type\":\"ping\"} x", "invalid character 'x' after top-level value"},
      {"{\"type\":\"ping\"}{}", "invalid character '{' after top-level value"},
      {"{\"type\":\"ping\"}\n{\"type\":\"ping\"}\n", "invalid character '{' after top-level value"},
      {"{\"type\":1}", "envelope \"type\" is not a string"},
      {"{\"type\":\"a\",\"type\":{}}", "envelope \"type\" is not a string"},
      {"{\"id\":[]}", "envelope \"id\" is not a string"},
      {"{\"type\":1,\"x\":}", "invalid character '}' looking for beginning of value"},
      {"{\"type\":\"a\xff\"}", "invalid UTF-8 in string"},
      {"{\"data\":\"\xed\xa0\x80\"}", "invalid UTF-8 in string"},
      {"{\"data\":\"\xc0\x80\"}", "invalid UTF-8 in string"},
      {"{\"type\":\"a\nb\"}", "invalid character '\\n' in string literal"},
      {"{\"type\":\"\\x\"}", "invalid character 'x' in string escape code"},
      {"{\"type\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"type\":\"\\ud800\"}", "invalid \\u escape: lone high surrogate in string"},
      {"{\"type\":\"\\ud800\\u0041\"}", "invalid \\u escape: lone high surrogate in string"},
      {"{\"type\":\"\\udc00\"}", "invalid \\u escape: lone low surrogate in string"},
      {"{type:\"ping\"}", "invalid character 't' looking for beginning of object key string"},
      {"{\"type\" \"ping\"}", "invalid character '\"' after object key"},
      {"{\"type\":\"ping\",}", "invalid character '}' looking for beginning of object key string"},
      {"{\"type\":\"ping\" \"id\":\"\"}", "invalid character '\"' after object key:value pair"},
      {"{\"data\":[1 2]}", "invalid character '2' after array element"},
      {"{\"data\":01}", "invalid character '1' after object key:value pair"},
      {"{\"data\":-}", "invalid character '}' in numeric literal"},
      {"{\"data\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"data\":1e+}", "invalid character '}' in exponent of numeric literal"},
      {"{\"data\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"data\":nul", "unexpected end of JSON input"},
      {"{\"data\":'x'}", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\\xef' looking for beginning of value"},
  };
  for (auto [line, want] : cases) {
    auto env = proto::decodeEnvelope(line);
    ASSERT_FALSE(env) << line;
    EXPECT_EQ(env.error().message(), want) << line;
    auto view = proto::scanEnvelope(line);
    ASSERT_FALSE(view) << line;
    EXPECT_EQ(view.error().message(), want) << line;
  }
}

TEST(DecodeEnvelope, DepthBound) {
  auto nested = [](int levels) {
    return "{\"type\":\"t\",\"data\":" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  auto ok = proto::decodeEnvelope(nested(64));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->data.size(), 126u);
  EXPECT_EQ(proto::decodeEnvelope(nested(65)).error().message(), "exceeded max depth");
  std::string objects = "{\"x\":";
  for (int i = 0; i < 70; ++i) objects += "{\"x\":";
  EXPECT_EQ(proto::decodeEnvelope(objects).error().message(), "exceeded max depth");
}

TEST(DecodeEnvelope, LongStringsAndRoundTrip) {
  // Special bytes at every offset around the 16- and 64-byte blocks.
  for (std::size_t at = 0; at < 140; ++at) {
    std::string body(140, 'A');
    body[at] = '"';
    std::string line = "{\"type\":\"t\",\"data\":\"" + body + "\"}";
    EXPECT_FALSE(proto::decodeEnvelope(line)) << at;
    body[at] = '\x01';
    line = "{\"type\":\"t\",\"data\":\"" + body + "\"}";
    EXPECT_FALSE(proto::decodeEnvelope(line)) << at;
    body[at] = '\xc3';
    line = "{\"type\":\"t\",\"data\":\"" + body + "\"}";
    EXPECT_FALSE(proto::decodeEnvelope(line)) << at;
    body.replace(at, 1, "\xc3\xa8");
    line = "{\"type\":\"t\",\"data\":\"" + body + "\"}";
    auto env = proto::decodeEnvelope(line);
    ASSERT_TRUE(env) << at;
    EXPECT_EQ(env->data, "\"" + body + "\"");
  }

  std::string data = R"({"k":")" + std::string(1 << 20, 'x') + R"("})";
  std::string line = proto::encodeEnvelope("screen.frame", "i\u2028d", data);
  auto env = proto::decodeEnvelope(line);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->type, "screen.frame");
  EXPECT_EQ(env->id, "i\u2028d");
  EXPECT_EQ(env->data, data);

  // Data first, then a long member: only the data's own bytes are kept.
  std::string late = R"({"data":{"k":"v"},"pad":")" + std::string(100000, 'p') + R"(","type":"t"})";
  auto first = proto::decodeEnvelope(late);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, R"({"k":"v"})");
  EXPECT_LT(first->data.capacity(), 4096u);
}

}  // namespace
