// Durations written as "20s", "1h30m", "1.5ms": parsed from flags and
// configuration, and shown in usage texts and messages.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace base {

// Parses a signed sequence of decimal numbers, each with an optional fraction
// and a unit ("ns", "us", "µs", "μs", "ms", "s", "m", "h"), e.g. "-1.5h" or
// "2h45m". "0" alone needs no unit. Errors are of kind Parse.
Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// The shortest form that parseDuration reads back: "0s", "1.5s", "1h0m0s",
// "100µs", "-2m3s".
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace base
