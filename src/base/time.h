#pragma once
// The one timestamp type of the service: milliseconds since 1970-01-01 UTC.
// Every conversion to local time, database datetime or RFC 3339 text lives in time.cpp.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct Timestamp {
  int64_t ms = 0;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Go's zero time, 0001-01-01 00:00:00 UTC: what a time text that does not parse becomes.
inline constexpr Timestamp kZeroTime{-62135596800000};

// Local calendar fields of an instant (the process's time zone).
struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
  long gmtOffset;        // seconds east of UTC
  std::string zoneName;  // abbreviation such as CST or UTC
};

Timestamp Now();
LocalTime ToLocal(Timestamp t);
// Local calendar fields back to an instant; fields may be out of range (normalised like mktime).
Timestamp FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond);

// 2022-05-10T14:03:07.123+08:00 (fraction only when not zero, Z for UTC).
std::string Rfc3339(Timestamp t);
// Mon, 02 Jan 2006 15:04:05 GMT
std::string HttpDate(Timestamp t);
// Mon, 02 Jan 2006 15:04:05 +0800
std::string Rfc5322Date(Timestamp t);
// 2022-05-01 09:30:00.123 +0800 CST, the form in which times appear in log lines.
std::string LogText(Timestamp t);
// Parses "2006-01-02 15:04:05" in local time; nullopt when the text does not fit the form.
std::optional<Timestamp> ParseLocalDateTime(std::string_view text);

}  // namespace base
