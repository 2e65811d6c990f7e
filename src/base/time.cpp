#include "base/time.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date; month may lie outside 1..12.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y += floorDiv(m - 1, 12);
  m = m - 1 - floorDiv(m - 1, 12) * 12 + 1;
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Calendar fields of a count of seconds taken as wall-clock time (no zone).
struct Civil {
  int64_t year;
  int month, day, hour, minute, second, weekday;
};

Civil civilFromSeconds(int64_t secs) {
  int64_t days = floorDiv(secs, 86400);
  int64_t rem = secs - days * 86400;
  Civil c{};
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.weekday = static_cast<int>(floorDiv(days + 4, 7) * -7 + days + 4);  // 1970-01-01 was a Thursday
  const int64_t z = days + 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2);
  return c;
}

// The zone's rules, learnt once from the C library and kept as intervals of constant offset.
// mktime calls tzset on every call, and glibc then checks /etc/localtime again and takes the
// global zone lock; at one call per datetime value of every row that was most of a listing's
// CPU. localtime_r is asked only while a span of time is first learnt.
//
// Time is cut into spans of 2^25 s (about 388 days); a span is learnt on first use by reading
// the offset at every UTC midnight and bisecting each change to the second. Zones change their
// offset at most a few times a year and never twice within one day, so that finds every change.
struct Interval {
  int64_t start;  // first second (UTC) of the interval
  long offset;    // seconds east of UTC
  const std::string* name;
};

struct Span {
  std::vector<Interval> intervals;  // sorted; the first starts at the span's start
  std::vector<std::unique_ptr<std::string>> names;
};

constexpr int kSpanBits = 25;
constexpr int64_t kSpanSeconds = int64_t{1} << kSpanBits;
constexpr int64_t kFirstSpan = -70;  // 1899
constexpr int64_t kLastSpan = 230;   // 2194
constexpr size_t kSpans = kLastSpan - kFirstSpan + 1;

struct Probe {
  long offset;
  std::string name;
  bool operator==(const Probe&) const = default;
};

Probe probe(int64_t secs) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  return Probe{tm.tm_gmtoff, tm.tm_zone ? tm.tm_zone : ""};
}

struct Zone {
  std::string tz;  // the TZ variable the rules were learnt under ("\x01" when unset)
  std::array<std::atomic<Span*>, kSpans> spans{};

  const Span& span(int64_t index) {
    std::atomic<Span*>& slot = spans[static_cast<size_t>(index - kFirstSpan)];
    if (Span* s = slot.load(std::memory_order_acquire)) return *s;
    auto learnt = std::make_unique<Span>();
    auto add = [&](int64_t start, Probe p) {
      for (auto& n : learnt->names)
        if (*n == p.name) return learnt->intervals.push_back(Interval{start, p.offset, n.get()});
      learnt->names.push_back(std::make_unique<std::string>(std::move(p.name)));
      learnt->intervals.push_back(Interval{start, p.offset, learnt->names.back().get()});
    };
    const int64_t begin = index * kSpanSeconds, end = begin + kSpanSeconds;
    Probe current = probe(begin);
    add(begin, current);
    for (int64_t day = begin; day < end;) {
      int64_t next = std::min(day + 86400, end);
      Probe there = probe(next);
      if (!(there == current)) {
        int64_t lo = day, hi = next;  // lo has current's rules, hi has there's
        while (hi - lo > 1) {
          int64_t mid = lo + (hi - lo) / 2;
          if (probe(mid) == current)
            lo = mid;
          else
            hi = mid;
        }
        if (hi < end) {
          Probe changed = probe(hi);
          add(hi, changed);
          current = std::move(changed);
        }
      }
      day = next;
    }
    Span* fresh = learnt.release();
    Span* expected = nullptr;
    if (slot.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return *fresh;
    delete fresh;  // another thread learnt it first
    return *expected;
  }
};

std::string currentTz() {
  const char* tz = std::getenv("TZ");
  return tz ? tz : std::string("\x01");
}

std::atomic<Zone*> zone{nullptr};
std::mutex zoneChange;

// Every zone ever learnt, the current one last. Setting TZ (tests do) is noticed in
// currentZone(): the rules are learnt again under it. Zones replaced that way are kept, not
// freed, since a reader may still hold one; they stay reachable from here for as long as the
// process lives (never destroyed at exit either, while other threads may still read them).
std::vector<Zone*>& learntZones() {
  static auto* zones = new std::vector<Zone*>;
  return *zones;
}

Zone& currentZone() {
  Zone* z = zone.load(std::memory_order_acquire);
  const char* tz = std::getenv("TZ");
  if (z && (tz ? z->tz == tz : z->tz == "\x01")) return *z;
  std::lock_guard lock(zoneChange);
  z = zone.load(std::memory_order_acquire);
  std::string want = currentTz();
  if (z && z->tz == want) return *z;
  tzset();
  auto* fresh = new Zone;
  fresh->tz = std::move(want);
  learntZones().push_back(fresh);
  zone.store(fresh, std::memory_order_release);
  return *fresh;
}

bool inTable(int64_t secs) {
  int64_t index = floorDiv(secs, kSpanSeconds);
  return index >= kFirstSpan && index <= kLastSpan;
}

// The interval holding secs and the first second after it (the next interval's start).
std::pair<Interval, int64_t> intervalAt(Zone& z, int64_t secs) {
  int64_t index = floorDiv(secs, kSpanSeconds);
  const Span& s = z.span(index);
  auto it = std::upper_bound(s.intervals.begin(), s.intervals.end(), secs,
                             [](int64_t v, const Interval& i) { return v < i.start; });
  --it;
  int64_t end = std::next(it) != s.intervals.end() ? std::next(it)->start : (index + 1) * kSpanSeconds;
  return {*it, end};
}

struct Local {
  Civil civil;
  long offset;
  std::string_view zoneName;
};

Local localOf(int64_t secs) {
  if (!inTable(secs)) {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    static thread_local std::string name;
    name = tm.tm_zone ? tm.tm_zone : "";
    return Local{civilFromSeconds(secs + tm.tm_gmtoff), tm.tm_gmtoff, name};
  }
  auto [iv, end] = intervalAt(currentZone(), secs);
  return Local{civilFromSeconds(secs + iv.offset), iv.offset, *iv.name};
}

// Wall-clock seconds (local fields counted as if UTC) back to an instant, as mktime with
// tm_isdst = -1 does it in glibc: a wall time that occurs once maps to that instant; one that
// occurs twice (clocks set back) to the earlier; one that never occurs (clocks set forward)
// is read with the offset in force before the change, landing as far past the change.
std::optional<int64_t> fromWall(int64_t wall) {
  constexpr int64_t kReach = 16 * 3600;  // beyond every zone's offset from UTC
  if (!inTable(wall - kReach) || !inTable(wall + kReach)) return std::nullopt;
  Zone& z = currentZone();
  std::optional<int64_t> found;
  std::optional<long> beforeGap;
  int64_t at = wall - kReach;
  while (at <= wall + kReach) {
    auto [iv, end] = intervalAt(z, at);
    int64_t candidate = wall - iv.offset;
    if (candidate >= iv.start && candidate < end) {
      if (!found || candidate < *found) found = candidate;
    } else if (candidate >= end && !found) {
      beforeGap = iv.offset;  // the wall time lies past this interval's local end
    }
    at = end;
  }
  if (found) return found;
  if (beforeGap) return wall - *beforeGap;
  return std::nullopt;
}

std::tm utcTm(Timestamp t) {
  std::time_t secs = static_cast<std::time_t>(floorDiv(t.ms, 1000));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

int millis(Timestamp t) { return static_cast<int>(t.ms - floorDiv(t.ms, 1000) * 1000); }

const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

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
  Local l = localOf(floorDiv(t.ms, 1000));
  return LocalTime{static_cast<int>(l.civil.year),
                   l.civil.month,
                   l.civil.day,
                   l.civil.hour,
                   l.civil.minute,
                   l.civil.second,
                   millis(t),
                   l.offset,
                   std::string(l.zoneName)};
}

Timestamp FromLocal(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  int64_t wall = daysFromCivil(year, month, 1) * 86400 + (int64_t{day} - 1) * 86400 + int64_t{hour} * 3600 +
                 int64_t{minute} * 60 + second;
  if (auto secs = fromWall(wall)) return Timestamp{*secs * 1000 + millisecond};
  // Beyond the learnt years: ask the C library.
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

// Two decimal digits of 0 <= v <= 99.
char* twoDigits(char* p, long v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
  return p + 2;
}

std::string Rfc3339(Timestamp t) {
  LocalTime l = ToLocal(t);
  // Lists write this for every time of every row: digits placed directly, not through printf.
  if (l.year >= 0 && l.year <= 9999) {
    char out[40];
    char* p = twoDigits(out, l.year / 100);
    p = twoDigits(p, l.year % 100);
    *p++ = '-';
    p = twoDigits(p, l.month);
    *p++ = '-';
    p = twoDigits(p, l.day);
    *p++ = 'T';
    p = twoDigits(p, l.hour);
    *p++ = ':';
    p = twoDigits(p, l.minute);
    *p++ = ':';
    p = twoDigits(p, l.second);
    if (l.millisecond != 0) {
      int ms = l.millisecond;
      *p++ = '.';
      *p++ = static_cast<char>('0' + ms / 100);
      if (ms % 100 != 0) *p++ = static_cast<char>('0' + ms / 10 % 10);
      if (ms % 10 != 0) *p++ = static_cast<char>('0' + ms % 10);
    }
    if (l.gmtOffset == 0) {
      *p++ = 'Z';
    } else {
      long off = l.gmtOffset < 0 ? -l.gmtOffset : l.gmtOffset;
      *p++ = l.gmtOffset < 0 ? '-' : '+';
      p = twoDigits(p, off / 3600 % 100);
      *p++ = ':';
      p = twoDigits(p, off / 60 % 60);
    }
    return std::string(out, p);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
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
  Local l = localOf(floorDiv(t.ms, 1000));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04lld %02d:%02d:%02d %s", kDays[l.civil.weekday], l.civil.day,
                kMonths[l.civil.month - 1], static_cast<long long>(l.civil.year), l.civil.hour, l.civil.minute,
                l.civil.second, numericZone(l.offset, false).c_str());
  return buf;
}

std::string LogText(Timestamp t) {
  LocalTime l = ToLocal(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute, l.second);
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
  if (s.size() < 19 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != ' ' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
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
