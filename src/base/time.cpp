#include "base/time.h"

#include <chrono>
#include <cstdio>

namespace base {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::tm localTm(Timestamp t) {
  std::time_t secs = static_cast<std::time_t>(floorDiv(t.ms, 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

std::tm utcTm(Timestamp t) {
  std::time_t secs = static_cast<std::time_t>(floorDiv(t.ms, 1000));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

int millis(Timestamp t) { return static_cast<int>(t.ms - floorDiv(t.ms, 1000) * 1000); }

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// ".123", ".12", ".1" or nothing: the fraction without trailing zeros.
std::string fraction(int ms) {
  if (ms == 0) return {};
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03d", ms);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

std::string numericZone(long off, bool colon) {
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  char buf[48];
  std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign, off / 3600, (off / 60) % 60);
  return buf;
}

}  // namespace

Timestamp Now() {
  using namespace std::chrono;
  return Timestamp{duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count()};
}

LocalTime ToLocal(Timestamp t) {
  std::tm tm = localTm(t);
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   millis(t), tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : ""};
}

Timestamp FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t secs = mktime(&tm);
  return Timestamp{static_cast<int64_t>(secs) * 1000 + millisecond};
}

std::string Rfc3339(Timestamp t) {
  LocalTime l = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                l.second);
  std::string s = buf;
  s += fraction(l.millisecond);
  s += l.gmtOffset == 0 ? std::string("Z") : numericZone(l.gmtOffset, true);
  return s;
}

std::string HttpDate(Timestamp t) {
  std::tm tm = utcTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string Rfc5322Date(Timestamp t) {
  std::tm tm = localTm(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                numericZone(tm.tm_gmtoff, false).c_str());
  return buf;
}

std::string LogText(Timestamp t) {
  LocalTime l = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                l.second);
  return std::string(buf) + fraction(l.millisecond) + " " + numericZone(l.gmtOffset, false) + " " + l.zoneName;
}

std::optional<Timestamp> ParseLocalDateTime(std::string_view s) {
  // 2006-01-02 15:04:05, optionally followed by a fraction of the second.
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 19 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) ||
      s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  int ms = 0;
  if (s.size() > 19) {
    if (s[19] != '.' && s[19] != ',') return std::nullopt;
    size_t n = s.size() - 20;
    if (n == 0 || n > 9) return std::nullopt;
    int frac = 0;
    if (!digits(20, n, frac)) return std::nullopt;
    std::string f(s.substr(20));
    f.resize(3, '0');
    ms = std::stoi(f);
  }
  static const int kDaysIn[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDaysIn[mo - 1] || h > 23 || mi > 59 || se > 59) return std::nullopt;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return std::nullopt;
  return FromLocal(y, mo, d, h, mi, se, ms);
}

}  // namespace base
