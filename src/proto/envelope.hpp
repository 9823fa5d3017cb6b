// The envelope: one JSON object per line, {"type":..,"id":..,"data":..}.
// "data" is kept as the exact JSON text received so a relay forwards it byte
// for byte. No Asio here: the framing lives in framing.hpp.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace proto {

struct Envelope {
  std::string type;
  std::string id;    // empty when absent
  std::string data;  // raw JSON text of the payload; empty when absent
};

// The same fields without copying: data points into the line it was scanned
// from. A relay builds its outgoing line straight from it.
struct EnvelopeView {
  std::string type;
  std::string id;
  std::string_view data;
};

// Validates the whole line as one JSON object (surrounding whitespace and the
// final line feed allowed) and extracts "type", "id" and the raw span of "data".
base::Result<Envelope> decodeEnvelope(std::string_view line);
base::Result<EnvelopeView> scanEnvelope(std::string_view line);

// Appends the compact envelope line, line feed included; id and data are left
// out when empty. data must already be compact JSON text.
void appendEnvelope(std::string& out, std::string_view type, std::string_view id,
                    std::string_view data);
std::string encodeEnvelope(std::string_view type, std::string_view id = {},
                           std::string_view data = {});

}  // namespace proto
