// Time stamps in the RFC 3339 form used in records and messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-15T04:21:06Z": UTC, whole seconds (the fraction is dropped).
std::string formatRFC3339UTC(TimePoint t);
// The local time with nanoseconds, trailing zeros of the fraction dropped,
// and the zone as "+01:00" or "Z" when the local offset is zero:
// "2026-12-15T05:21:06.5+01:00".
std::string formatRFC3339NanoLocal(TimePoint t);
// The same in UTC, always ending in "Z".
std::string formatRFC3339NanoUTC(TimePoint t);
// A time that records write in UTC ("...Z") rather than in the local zone.
struct UtcTime {
  TimePoint t{};
  friend bool operator==(const UtcTime&, const UtcTime&) = default;
};
// Reads either form: "2006-01-02T15:04:05" with an optional fraction of up to
// nine digits, then "Z" or "+hh:mm"/"-hh:mm". Errors are of kind Parse.
Result<TimePoint> parseRFC3339(std::string_view text);

// The broken-down parts of t in the local zone, with its UTC offset in seconds
// (for prefixes and formats that need the fields).
struct CivilTime {
  int year, month, day, hour, minute, second;
  long nanosecond;
  long offsetSeconds;
};
CivilTime civilUTC(TimePoint t);
CivilTime civilLocal(TimePoint t);

}  // namespace base
