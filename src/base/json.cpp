// The one place Boost.JSON's implementation is compiled.
#include <boost/json/src.hpp>

#include <algorithm>
#include <new>
#include <vector>

#include "base/json_dom.hpp"

namespace base {

Result<boost::json::value> parseJson(std::string_view text, int maxDepth) {
  // The reader's pass gives the usual error texts; the library's parse then
  // only fails on its own limits.
  JsonReader check(text, maxDepth);
  if (!check.skipValue() || !check.finish()) return fail(check.takeError());
  try {
    boost::json::parse_options opt;
    // The library's limit is clamped to 1..64, matching the reader's cap, so a maxDepth of zero or
    // below still allows one level.
    opt.max_depth = static_cast<std::size_t>(std::clamp(maxDepth, 1, 64));
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(boost::json::string_view(text.data(), text.size()),
                                              ec, {}, opt);
    if (ec) return fail(Error("json: " + ec.message(), ErrorKind::Parse));
    return v;
  } catch (const std::bad_alloc&) {
    return fail(Error("json: out of memory", ErrorKind::TooLarge));
  } catch (const std::exception& e) {
    return fail(Error(std::string("json: ") + e.what(), ErrorKind::Parse));
  }
}

// Walks the value recursively, mapping each kind to one JsonWriter call. With numbersAsFloat,
// integers go through double, which rounds those beyond 2^53.
void writeJsonValue(JsonWriter& w, const boost::json::value& v, const IndentOptions& opt) {
  switch (v.kind()) {
    case boost::json::kind::null: w.null(); break;
    case boost::json::kind::bool_: w.boolean(v.get_bool()); break;
    case boost::json::kind::int64:
      if (opt.numbersAsFloat)
        w.number(static_cast<double>(v.get_int64()));
      else
        w.int64(v.get_int64());
      break;
    case boost::json::kind::uint64:
      if (opt.numbersAsFloat)
        w.number(static_cast<double>(v.get_uint64()));
      else
        w.uint64(v.get_uint64());
      break;
    case boost::json::kind::double_: w.number(v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      w.string(std::string_view(s.data(), s.size()));
      break;
    }
    case boost::json::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array()) writeJsonValue(w, e, opt);
      w.endArray();
      break;
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      w.beginObject();
      if (opt.sortKeys) {
        std::vector<const boost::json::key_value_pair*> members;
        members.reserve(obj.size());
        for (const auto& kv : obj) members.push_back(&kv);
        // Keys are compared bytewise as string_view; sorting pointers leaves the object itself
        // untouched.
        std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
          return std::string_view(a->key().data(), a->key().size()) <
                 std::string_view(b->key().data(), b->key().size());
        });
        for (const auto* kv : members) {
          w.key(std::string_view(kv->key().data(), kv->key().size()));
          writeJsonValue(w, kv->value(), opt);
        }
      } else {
        // Without sortKeys, members come out in the object's stored order.
        for (const auto& kv : obj) {
          w.key(std::string_view(kv.key().data(), kv.key().size()));
          writeJsonValue(w, kv.value(), opt);
        }
      }
      w.endObject();
      break;
    }
  }
}

std::string indentJson(const boost::json::value& v, const IndentOptions& opt) {
  std::string out;
  // Two-space indentation; compactJson below passes no indent.
  JsonWriter w(out, "  ");
  writeJsonValue(w, v, opt);
  return out;
}

std::string compactJson(const boost::json::value& v, const IndentOptions& opt) {
  std::string out;
  JsonWriter w(out);
  writeJsonValue(w, v, opt);
  return out;
}

Result<std::string> indentJsonText(std::string_view text, const IndentOptions& opt) {
  // Parsed with parseJson's default depth, so the reader's error texts apply here too.
  auto v = parseJson(text);
  if (!v) return fail(std::move(v.error()));
  return indentJson(*v, opt);
}

}  // namespace base
