// Local time of instants without the C library's process-wide lock on each
// one. localtime_r takes a lock that every thread shares, so a listing that
// formats thousands of modification times, or several listings at once,
// queue on it. Here the zone's offset from UTC is found once per period in
// which it stays the same (by localtime_r, under this file's own lock) and
// remembered; the fields of every instant in a known period are computed
// from the offset with no lock. The fields are those localtime_r gives.
//
// The zone is the one the C library uses (TZ, else /etc/localtime). It is
// looked at again at most once a second: when TZ's value or the zone file
// (its inode or modification time) has changed, tzset() reloads it and the
// remembered periods are dropped.
#pragma once

#include <cstdint>
#include <ctime>

namespace base {

// The broken-down local time of an instant, as localtime_r fills struct tm:
// year is the full year (tm_year + 1900), month 1-12 (tm_mon + 1), day
// 1-31, hour, minute, second (0-59; 60 only where the zone counts leap
// seconds), and gmtoff the offset from UTC in seconds (tm_gmtoff).
struct LocalFields {
  int64_t year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  long gmtoff = 0;
};

// Fills `out` with the local time of `t`. Returns false, and leaves `out`
// as it was, where localtime_r fails (a year that struct tm cannot hold).
// Thread-safe; takes no lock when t falls in a period already known to
// this thread.
bool LocalTime(time_t t, LocalFields& out);

// Looks at TZ and the zone file now (instead of within the next second) and
// reloads the zone when either changed. Thread-safe.
void CheckLocalZone();

}  // namespace base
