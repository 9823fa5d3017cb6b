// JSON as a value tree, for the places that need one: generic documents,
// indented output with sorted keys, re-encoding data of unknown shape.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/json.hpp"

namespace base {

// Parses one JSON text (whitespace around it allowed). Errors read like the
// reader's; nesting deeper than maxDepth (at most 64) is refused.
Result<boost::json::value> parseJson(std::string_view text, int maxDepth = kMaxJsonDepth);

struct IndentOptions {
  bool sortKeys = false;        // object members in byte order of their keys
  bool numbersAsFloat = false;  // integers written as doubles are (1e+21, not 1000000000000000000000)
};

// Writes v through w (compact or indented, as w is set up).
void writeJsonValue(JsonWriter& w, const boost::json::value& v, const IndentOptions& opt = {});
// Two-space indentation: "{}" and "[]" when empty, `"key": value`, no final
// line feed.
std::string indentJson(const boost::json::value& v, const IndentOptions& opt = {});
std::string compactJson(const boost::json::value& v, const IndentOptions& opt = {});

// Re-indents JSON text, keeping member order unless sortKeys is set.
Result<std::string> indentJsonText(std::string_view text, const IndentOptions& opt = {});

}  // namespace base
