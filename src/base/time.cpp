/*
 * Converts time points to calendar fields and RFC 3339 text, and parses that text back. split
 * turns a point into floored seconds and nanoseconds. civilFromSeconds shifts the result by a zone
 * offset and breaks it into date and time, and the formatters build strings from those fields.
 * parseRFC3339 consumes its input left to right with two small lambdas, checks value ranges only
 * after the whole syntax has matched, and clamps results that the 64-bit nanosecond clock cannot
 * hold.
 */
#include "base/time.hpp"

#include <ctime>

#include <fmt/format.h>

namespace base {

namespace {

using namespace std::chrono;

// The layout is only quoted in parse errors, where each remaining tail of it names the element
// that failed.
constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";

// Splits t into whole seconds (rounded down, also before 1970) and nanoseconds.
std::pair<int64_t, long> split(TimePoint t) {
  // Integer arithmetic, so the earliest instant does not overflow on the way.
  int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000, rem = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder is moved into the previous second.
  // Example: -1.5 s gives -1 and -500000000, corrected to -2 and 500000000.
  if (rem < 0) {
    secs -= 1;
    rem += 1'000'000'000;
  }
  return {secs, static_cast<long>(rem)};
}

CivilTime civilFromSeconds(int64_t secs, long nanos, long offset) {
  // Adding the offset first makes the date split follow the local wall clock, and floor keeps days
  // before 1970 correct.
  sys_seconds local{seconds{secs + offset}};
  auto days = floor<std::chrono::days>(local);
  year_month_day ymd{days};
  hh_mm_ss hms{local - days};
  return CivilTime{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
                   static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                   nanos, offset};
}

std::string dateTime(const CivilTime& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

// Parse errors name the part of the layout that did not match, quoted with
// every byte outside printable ASCII escaped.
std::string quoteText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Error cannotParse(std::string_view text, std::string_view rest, std::string_view elem) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", quoteText(text), quoteText(kLayout),
                           quoteText(rest), quoteText(elem)),
               ErrorKind::Parse);
}

Error outOfRange(std::string_view text, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", quoteText(text), what), ErrorKind::Parse);
}

}  // namespace

CivilTime civilUTC(TimePoint t) {
  auto [secs, nanos] = split(t);
  return civilFromSeconds(secs, nanos, 0);
}

CivilTime civilLocal(TimePoint t) {
  auto [secs, nanos] = split(t);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  long offset = 0;
  // If localtime_r fails, the offset stays 0 and the result equals the UTC fields.
  if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  return civilFromSeconds(secs, nanos, offset);
}

std::string formatRFC3339UTC(TimePoint t) { return dateTime(civilUTC(t)) + "Z"; }

namespace {

std::string formatNano(const CivilTime& c) {
  std::string out = dateTime(c);
  if (c.nanosecond != 0) {
    std::string frac = fmt::format("{:09d}", c.nanosecond);
    // Trailing zeros are dropped: 500000000 becomes 5 and prints as .5.
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  if (c.offsetSeconds == 0) return out + "Z";
  // Example: -18000 s gives -300 min, written -05:00; the division drops any seconds in an offset.
  long off = c.offsetSeconds / 60;  // the zone shows minutes only
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 60, off % 60);
}

}  // namespace

std::string formatRFC3339NanoLocal(TimePoint t) { return formatNano(civilLocal(t)); }
std::string formatRFC3339NanoUTC(TimePoint t) { return formatNano(civilUTC(t)); }

Result<TimePoint> parseRFC3339(std::string_view text) {
  std::string_view s = text;
  // Reads exactly n digits for the layout element elem.
  auto number = [&](size_t n, std::string_view elem) -> Result<int> {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      // A short or non-digit field reports the unparsed rest of the text together with this
      // element.
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return fail(cannotParse(text, s, elem));
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return v;
  };
  auto literal = [&](char c, std::string_view elem) -> Result<void> {
    if (s.empty() || s[0] != c) return fail(cannotParse(text, s, elem));
    s.remove_prefix(1);
    return {};
  };

  auto year = number(4, "2006");
  if (!year) return fail(year.error());
  if (auto r = literal('-', "-01-02T15:04:05Z07:00"); !r) return fail(r.error());
  auto month = number(2, "01");
  if (!month) return fail(month.error());
  if (auto r = literal('-', "-02T15:04:05Z07:00"); !r) return fail(r.error());
  auto day = number(2, "02");
  if (!day) return fail(day.error());
  if (auto r = literal('T', "T15:04:05Z07:00"); !r) return fail(r.error());
  auto hour = number(2, "15");
  if (!hour) return fail(hour.error());
  if (auto r = literal(':', ":04:05Z07:00"); !r) return fail(r.error());
  auto minute = number(2, "04");
  if (!minute) return fail(minute.error());
  if (auto r = literal(':', ":05Z07:00"); !r) return fail(r.error());
  auto second = number(2, "05");
  if (!second) return fail(second.error());

  long nanos = 0;
  if (!s.empty() && s[0] == '.') {
    size_t n = 1;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    size_t digits = n - 1;
    // Example: .5 reads 5, which is then scaled by ten eight times to 500000000; ten or more
    // digits are rejected.
    if (digits == 0 || digits > 9) return fail(cannotParse(text, s, "Z07:00"));
    for (size_t i = 1; i < n; ++i) nanos = nanos * 10 + (s[i] - '0');
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
    s.remove_prefix(n);
  }

  long offset = 0;
  if (!s.empty() && s[0] == 'Z') {
    s.remove_prefix(1);
  } else if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    int sign = s[0] == '-' ? -1 : 1;
    std::string_view zone = s;
    s.remove_prefix(1);
    auto oh = number(2, "Z07:00");
    if (!oh) return fail(cannotParse(text, zone, "Z07:00"));
    if (auto r = literal(':', "Z07:00"); !r) return fail(cannotParse(text, zone, "Z07:00"));
    auto om = number(2, "Z07:00");
    if (!om) return fail(cannotParse(text, zone, "Z07:00"));
    // The offset's hours and minutes are checked here, before the date fields, so a bad offset is
    // reported first.
    if (*oh > 23 || *om > 59) return fail(outOfRange(text, "time zone offset"));
    // Example: +05:30 gives 19800, which is subtracted below to reach UTC.
    offset = sign * (*oh * 3600L + *om * 60L);
  } else {
    return fail(cannotParse(text, s, "Z07:00"));
  }
  if (!s.empty()) return fail(Error(fmt::format("parsing time {}: extra text: {}", quoteText(text), quoteText(s)),
                                    ErrorKind::Parse));

  if (*month < 1 || *month > 12) return fail(outOfRange(text, "month"));
  year_month_day ymd{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                     std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() rejects days past the end of the month, counting leap years, so 2023-02-29 fails here.
  if (*day < 1 || !ymd.ok()) return fail(outOfRange(text, "day"));
  if (*hour > 23) return fail(outOfRange(text, "hour"));
  if (*minute > 59) return fail(outOfRange(text, "minute"));
  if (*second > 59) return fail(outOfRange(text, "second"));

  auto secs = sys_days{ymd}.time_since_epoch() + hours{*hour} + minutes{*minute} + seconds{*second} -
              seconds{offset};
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262. Times
  // beyond (the zero time 0001-01-01, a "never" of 9999) stay as far in the
  // past or future as can be held, rather than wrapping around.
  using Secs = std::chrono::duration<std::int64_t>;
  // The one-second margins leave room for the fraction that is added afterwards, so a value inside
  // the bounds cannot overflow when converted.
  constexpr auto lo = duration_cast<Secs>(TimePoint::min().time_since_epoch()) + Secs{1};
  constexpr auto hi = duration_cast<Secs>(TimePoint::max().time_since_epoch()) - Secs{1};
  if (secs < lo) return TimePoint::min();
  if (secs > hi) return TimePoint::max();
  return TimePoint{duration_cast<TimePoint::duration>(secs + nanoseconds{nanos})};
}

}  // namespace base
