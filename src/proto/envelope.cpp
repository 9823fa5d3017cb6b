#include "proto/envelope.hpp"

#include "base/json.hpp"

namespace proto {

namespace {

// Reads the string value of "type" or "id"; null empties it. Any other
// kind marks the member bad and is skipped, so that a syntax error later in
// the line still takes precedence (and a later duplicate may replace it).
bool readTextMember(base::JsonReader& r, std::string& dst, std::string& scratch, bool& bad) {
  char c = r.peek();
  bad = false;
  if (c == '"') {
    std::string_view s;
    if (!r.readString(s, scratch)) return false;
    dst.assign(s);
    return true;
  }
  if (c == 'n') {
    dst.clear();
    return r.readNull();
  }
  bad = true;
  return r.skipValue();
}

// One pass over the line; takeData(reader) consumes the "data" value, copying
// it or only marking where it lies.
template <class Env, class TakeData>
base::Result<Env> scan(std::string_view line, TakeData takeData) {
  base::JsonReader r(line);
  if (r.peek() != '{') {
    // Check the whole value first: a syntax error is reported as such.
    if (!r.skipValue() || !r.finish()) return base::fail(r.takeError());
    return base::fail(base::Error("envelope is not a JSON object", base::ErrorKind::Parse));
  }
  Env env;
  std::string keyScratch, valueScratch;
  bool typeBad = false, idBad = false;
  if (!r.beginObject()) return base::fail(r.takeError());
  for (;;) {
    std::string_view key;
    bool more = false;
    if (!r.nextMember(key, keyScratch, more)) return base::fail(r.takeError());
    if (!more) break;
    bool ok;
    if (key == "type") {
      ok = readTextMember(r, env.type, valueScratch, typeBad);
    } else if (key == "id") {
      ok = readTextMember(r, env.id, valueScratch, idBad);
    } else if (key == "data") {
      // A later duplicate replaces it.
      ok = takeData(r, env.data);
    } else {
      ok = r.skipValue();
    }
    if (!ok) return base::fail(r.takeError());
  }
  if (!r.finish()) return base::fail(r.takeError());
  if (typeBad)
    return base::fail(base::Error("envelope \"type\" is not a string", base::ErrorKind::Parse));
  if (idBad)
    return base::fail(base::Error("envelope \"id\" is not a string", base::ErrorKind::Parse));
  return env;
}

}  // namespace

base::Result<Envelope> decodeEnvelope(std::string_view line) {
  // Copied while it is checked: one pass over a large payload.
  return scan<Envelope>(line, [](base::JsonReader& r, std::string& data) { return r.copyValue(data); });
}

base::Result<EnvelopeView> scanEnvelope(std::string_view line) {
  return scan<EnvelopeView>(line, [](base::JsonReader& r, std::string_view& data) { return r.skipValue(&data); });
}

void appendEnvelope(std::string& out, std::string_view type, std::string_view id,
                    std::string_view data) {
  out.reserve(out.size() + type.size() + id.size() + data.size() + 32);
  out += "{\"type\":";
  base::appendJsonString(out, type);
  if (!id.empty()) {
    out += ",\"id\":";
    base::appendJsonString(out, id);
  }
  if (!data.empty()) {
    out += ",\"data\":";
    out += data;
  }
  out += "}\n";
}

std::string encodeEnvelope(std::string_view type, std::string_view id, std::string_view data) {
  std::string out;
  appendEnvelope(out, type, id, data);
  return out;
}

}  // namespace proto
