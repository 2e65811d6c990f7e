// Local time conversions against the C library's mktime and localtime_r, which they replace
// on the hot path: the same instants and fields in zones with and without daylight saving,
// with half-hour offsets and half-hour changes, around every change of the years tested.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time.h"

namespace {

class ZoneScope {
 public:
  explicit ZoneScope(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ZoneScope() {
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

const char* const kZones[] = {"UTC",          "Asia/Shanghai",         "America/New_York", "Australia/Lord_Howe",
                              "Asia/Kolkata", "Europe/London",         "America/St_Johns", "Pacific/Chatham",
                              "CST-8",        "EST5EDT,M3.2.0,M11.1.0"};

int64_t oldFromLocal(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

// Both sides of every full and half hour (UTC) in the range: zones change on those.
void expectSameFields(int64_t from, int64_t to) {
  for (int64_t s = from; s < to; s += 3600) {
    for (int64_t d : {int64_t{-1}, int64_t{0}, int64_t{1799}, int64_t{1800}}) {
      std::time_t t = static_cast<std::time_t>(s + d);
      std::tm tm{};
      localtime_r(&t, &tm);
      base::LocalTime l = base::ToLocal(base::Timestamp{(s + d) * 1000 + 7});
      ASSERT_EQ(l.year, tm.tm_year + 1900) << s + d;
      ASSERT_EQ(l.month, tm.tm_mon + 1) << s + d;
      ASSERT_EQ(l.day, tm.tm_mday) << s + d;
      ASSERT_EQ(l.hour, tm.tm_hour) << s + d;
      ASSERT_EQ(l.minute, tm.tm_min) << s + d;
      ASSERT_EQ(l.second, tm.tm_sec) << s + d;
      ASSERT_EQ(l.millisecond, 7);
      ASSERT_EQ(l.gmtOffset, tm.tm_gmtoff) << s + d;
      ASSERT_EQ(l.zoneName, tm.tm_zone) << s + d;
    }
  }
}

// Every quarter hour (and odd minutes) of local wall time on the given days.
void expectSameInstants(int y, int mo, int d0, int days) {
  for (int d = d0; d < d0 + days; ++d)
    for (int h = 0; h < 24; ++h)
      for (int mi : {0, 1, 15, 29, 30, 31, 45, 59})
        for (int s : {0, 59}) {
          int64_t want = oldFromLocal(y, mo, d, h, mi, s);
          base::Timestamp got = base::FromLocal(y, mo, d, h, mi, s, 250);
          ASSERT_EQ(got.ms, want * 1000 + 250) << y << "-" << mo << "-" << d << " " << h << ":" << mi << ":" << s;
        }
}

int64_t utc(int y, int mo, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  return static_cast<int64_t>(timegm(&tm));
}

}  // namespace

TEST(TimeZones, LocalFieldsMatchLocaltimeAcrossTheYear) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    for (int y : {1970, 2007, 2026, 2040}) expectSameFields(utc(y, 1, 1), utc(y, 1, 1) + 366 * 86400);
    expectSameFields(-86400 * 400, -86400 * 360);  // before 1970
  }
}

TEST(TimeZones, InstantsMatchMktimeAroundEveryChange) {
  for (const char* zone : kZones) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    // New York: 2026-03-08 (spring forward), 2026-11-01 (back); London: 03-29 and 10-25;
    // Lord Howe: 2026-04-05 and 2026-10-04 (half an hour each); Chatham: 04-05 and 09-27.
    expectSameInstants(2026, 3, 7, 3);
    expectSameInstants(2026, 3, 28, 2);
    expectSameInstants(2026, 4, 4, 3);
    expectSameInstants(2026, 9, 26, 3);
    expectSameInstants(2026, 10, 3, 3);
    expectSameInstants(2026, 10, 24, 3);
    expectSameInstants(2026, 10, 31, 3);
    expectSameInstants(1999, 4, 3, 3);
    expectSameInstants(2022, 5, 10, 1);
  }
}

TEST(TimeZones, OutOfRangeFieldsAreNormalisedLikeMktime) {
  for (const char* zone : {"Asia/Shanghai", "America/New_York", "Asia/Kolkata"}) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    EXPECT_EQ(base::FromLocal(2026, 13, 1, 0, 0, 0, 0).ms, oldFromLocal(2026, 13, 1, 0, 0, 0) * 1000);
    EXPECT_EQ(base::FromLocal(2026, 0, 31, 0, 0, 0, 0).ms, oldFromLocal(2026, 0, 31, 0, 0, 0) * 1000);
    EXPECT_EQ(base::FromLocal(2026, 2, 30, 25, 61, 61, 0).ms, oldFromLocal(2026, 2, 30, 25, 61, 61) * 1000);
    EXPECT_EQ(base::FromLocal(2024, 2, 29, 12, 0, 0, 0).ms, oldFromLocal(2024, 2, 29, 12, 0, 0) * 1000);
    EXPECT_EQ(base::FromLocal(1, 1, 1, 0, 0, 0, 0).ms, oldFromLocal(1, 1, 1, 0, 0, 0) * 1000);
  }
}

// The RFC 3339 text against the same fields put through printf, across zones east, west and
// at UTC, fractions of every length, and the first and last years of four digits.
TEST(TimeZones, Rfc3339MatchesTheLocalFields) {
  for (const char* zone : {"UTC", "Asia/Kolkata", "America/New_York", "Asia/Shanghai"}) {
    SCOPED_TRACE(zone);
    ZoneScope scope(zone);
    for (int64_t ms :
         {int64_t{0}, int64_t{1}, int64_t{10}, int64_t{100}, int64_t{120}, int64_t{123}, int64_t{1652171587999},
          int64_t{-1}, int64_t{-62135596800000}, int64_t{253402300799000}, int64_t{1793514600000}}) {
      base::Timestamp t{ms};
      base::LocalTime l = base::ToLocal(t);
      char want[64];
      std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", l.year, l.month, l.day, l.hour, l.minute,
                    l.second);
      std::string expected = want;
      if (l.millisecond != 0) {
        std::snprintf(want, sizeof want, ".%03d", l.millisecond);
        std::string f = want;
        while (f.back() == '0') f.pop_back();
        expected += f;
      }
      long off = l.gmtOffset < 0 ? -l.gmtOffset : l.gmtOffset;
      std::snprintf(want, sizeof want, "%c%02ld:%02ld", l.gmtOffset < 0 ? '-' : '+', off / 3600, off / 60 % 60);
      expected += l.gmtOffset == 0 ? std::string("Z") : std::string(want);
      EXPECT_EQ(base::Rfc3339(t), expected) << ms;
    }
  }
}

TEST(TimeZones, DatesAndRoundTripsFollowTheZoneSetLast) {
  {
    ZoneScope scope("Asia/Kolkata");
    base::Timestamp t = base::FromLocal(2022, 5, 10, 14, 3, 7, 123);
    EXPECT_EQ(base::Rfc3339(t), "2022-05-10T14:03:07.123+05:30");
    EXPECT_EQ(base::Rfc5322Date(t), "Tue, 10 May 2022 14:03:07 +0530");
  }
  {
    ZoneScope scope("America/New_York");
    base::Timestamp t = base::FromLocal(2026, 11, 1, 1, 30, 0, 0);
    EXPECT_EQ(base::ToLocal(t).hour, 1);
    EXPECT_EQ(base::Rfc5322Date(base::Timestamp{0}), "Wed, 31 Dec 1969 19:00:00 -0500");
  }
}
