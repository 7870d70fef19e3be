#include "src/base/local_time.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/zone_guard.h"

namespace {

using testsupport::ZoneGuard;

// localtime_r's answer in the same shape; false where it fails.
bool Reference(int64_t t, base::LocalFields& out) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  out = {int64_t(tm.tm_year) + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
  return true;
}

std::string Show(bool ok, const base::LocalFields& f) {
  if (!ok) return "(fails)";
  return std::to_string(f.year) + "-" + std::to_string(f.month) + "-" + std::to_string(f.day) + " " +
         std::to_string(f.hour) + ":" + std::to_string(f.minute) + ":" + std::to_string(f.second) + " " +
         std::to_string(f.gmtoff);
}

// Whether LocalTime agrees with localtime_r at t; the difference as text when not.
::testing::AssertionResult SameAsLibc(int64_t t) {
  base::LocalFields want, got;
  const bool wantOk = Reference(t, want);
  const bool gotOk = base::LocalTime(static_cast<time_t>(t), got);
  const std::string w = Show(wantOk, want), g = Show(gotOk, got);
  if (w == g) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "t=" << t << ": localtime_r " << w << ", LocalTime " << g;
}

long OffsetAt(int64_t t) {
  base::LocalFields f;
  return Reference(t, f) ? f.gmtoff : LONG_MIN;
}

// Every instant where the offset changes between 1890 and 2080 (to the
// second), found by localtime_r at steps of six hours (no zone has two
// changes less than four days apart).
std::vector<int64_t> Changes() {
  std::vector<int64_t> out;
  const int64_t step = 6 * 3600;
  int64_t prev = -2524521600;  // 1890-01-01
  long prevOff = OffsetAt(prev);
  for (int64_t t = prev + step; t < 3471292800; t += step) {  // 2080-01-01
    const long off = OffsetAt(t);
    if (off != prevOff) {
      int64_t a = prev, b = t;  // a has the old offset, b the new
      while (b - a > 1) {
        const int64_t m = a + (b - a) / 2;
        (OffsetAt(m) == prevOff ? a : b) = m;
      }
      out.push_back(b);
    }
    prev = t;
    prevOff = off;
  }
  return out;
}

bool ZoneExists(const std::string& tz) {
  if (tz.find(',') != std::string::npos || tz.find('/') == std::string::npos) return true;  // a rule, no file
  struct stat st {};
  return ::stat(("/usr/share/zoneinfo/" + tz).c_str(), &st) == 0;
}

}  // namespace

// Across every change of offset of zones of different kinds (daylight time
// north and south, half-hour and 45-minute offsets, Lord Howe's half-hour
// daylight time, Dublin's negative daylight time, zones that changed their
// standard offset, rules given by TZ itself), a second before, at and after
// each change, and every few hours in between: the same fields as
// localtime_r, in whatever order the periods are first met.
TEST(LocalTime, SameAsLocaltimeAcrossChangesOfOffset) {
  const char* zones[] = {
      "UTC0",           "Europe/Berlin",    "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata",
      "America/St_Johns", "Pacific/Chatham", "Europe/Dublin",   "Africa/Casablanca",   "Asia/Gaza",
      "America/Sao_Paulo", "Africa/Freetown", "Pacific/Apia",   "EST5EDT,M3.2.0,M11.1.0",
      "<+0330>-3:30",   "XST-5:45YDT,J60/1:30,J300/23",
  };
  for (const char* tz : zones) {
    if (!ZoneExists(tz)) {
      ADD_FAILURE() << "no zone file for " << tz << " (package tzdata)";
      continue;
    }
    ZoneGuard z(tz);
    const std::vector<int64_t> changes = Changes();
    if (std::string(tz) != "UTC0" && std::string(tz) != "<+0330>-3:30") {
      EXPECT_FALSE(changes.empty()) << tz;
    }
    // Newest first, then oldest first: periods are met from either side.
    for (auto it = changes.rbegin(); it != changes.rend(); ++it)
      for (int64_t d : {-2, -1, 0, 1}) EXPECT_TRUE(SameAsLibc(*it + d)) << tz;
    for (int64_t t = -2524521600; t < 3471292800; t += 9 * 3600 + 7) ASSERT_TRUE(SameAsLibc(t)) << tz;
  }
}

// Calendar edges, far from 1970 either way: leap days of 1900 (none), 2000
// and 2400, year ends, the year 0 and years before it, and where struct tm
// can no longer hold the year.
TEST(LocalTime, CalendarEdgesAndFarTimes) {
  const int64_t day = 86400;
  const int64_t edges[] = {
      -2203977600, -2203891200, -2203891200 + day,  // 1900-02-28, 03-01 (no 29th), 03-02
      951782400,   951868800,   951955200,          // 2000-02-28, 02-29, 03-01
      13574563200, 13574649600,                      // 2400-02-28, 02-29
      946684799,   946684800,   4102444799,          // 1999/2000, 2099-12-31
      -1,          0,           253402300799,        // 1969/1970, 9999-12-31T23:59:59Z
      253402300800, -62135596800, -62167219200,      // 10000-01-01, 0001-01-01, 0000-01-01
      -62167219201, -62198755200, -100000000000,     // the year -1, -1, and 1200 years before 0
      int64_t(1) << 40, -(int64_t(1) << 40),         // about 34,800 years either way
      (int64_t(1) << 55) - 1, -(int64_t(1) << 55) + 1, int64_t(1) << 55, // where fields are still computed
      int64_t(1) << 62, -(int64_t(1) << 62), INT64_MAX, INT64_MIN,  // past the years struct tm holds
  };
  for (const char* tz : {"UTC0", "Europe/Berlin", "Australia/Lord_Howe", "<-0330>3:30"}) {
    if (!ZoneExists(tz)) {
      ADD_FAILURE() << "no zone file for " << tz;
      continue;
    }
    ZoneGuard z(tz);
    for (int64_t t : edges)
      for (int64_t d : {-3600 * 12, -1, 0, 1, 3600 * 12}) {
        if ((d > 0 && t > INT64_MAX - d) || (d < 0 && t < INT64_MIN - d)) continue;
        EXPECT_TRUE(SameAsLibc(t + d)) << tz;
      }
  }
}

// A change of TZ takes effect once the zone is looked at again; the
// periods learnt for the old zone are not used for the new one.
TEST(LocalTime, FollowsAChangeOfZone) {
  const int64_t summer = 1719835200;  // 2024-07-01T12:00:00Z
  base::LocalFields f;
  {
    ZoneGuard z("Europe/Berlin");
    ASSERT_TRUE(base::LocalTime(summer, f));
    EXPECT_EQ(f.gmtoff, 7200);
    EXPECT_EQ(f.hour, 14);
  }
  {
    ZoneGuard z("America/New_York");
    ASSERT_TRUE(base::LocalTime(summer, f));
    EXPECT_EQ(f.gmtoff, -4 * 3600);
    EXPECT_EQ(f.hour, 8);
    EXPECT_TRUE(SameAsLibc(summer + 1));
  }
}

// A zone that counts leap seconds ("right/"): its fields do not follow from
// an offset, and still come out as localtime_r's (61 seconds a minute at a
// leap second included).
TEST(LocalTime, ZoneWithLeapSeconds) {
  struct stat st {};
  if (::stat("/usr/share/zoneinfo/right/Europe/Berlin", &st) != 0) GTEST_SKIP() << "no right/ zones installed";
  ZoneGuard z("right/Europe/Berlin");
  for (int64_t t = 78796780; t < 78796830; ++t) EXPECT_TRUE(SameAsLibc(t));  // about 1972-06-30T23:59:60Z
  for (int64_t t = 0; t < 2000000000; t += 86399 * 37) EXPECT_TRUE(SameAsLibc(t));
}

// Threads meeting the same periods for the first time together, each on
// its own sequence of instants, agree with localtime_r throughout.
TEST(LocalTime, ThreadsAtOnce) {
  ZoneGuard z("Europe/Berlin");
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([k, &bad] {
      for (int64_t t = -1000000000 + k * 7777; t < 3000000000; t += 3600 * 53 + k) {
        base::LocalFields want, got;
        const bool a = Reference(t, want), b = base::LocalTime(static_cast<time_t>(t), got);
        if (Show(a, want) != Show(b, got)) ++bad[k];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < 8; ++k) EXPECT_EQ(bad[k], 0) << "thread " << k;
}
