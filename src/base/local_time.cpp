#include "src/base/local_time.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace base {

namespace {

// Probes of a period's ends are this far apart. The tz database has no two
// changes of offset less than four days apart (Africa/Freetown, 1939: four
// days; every other zone a week or more), so a day never steps over a
// period whole.
constexpr int64_t kStep = 86400;
// How far from the instant asked about a period is followed each way; a
// zone without changes then still costs a few hundred probes, once.
constexpr int64_t kReach = 400 * kStep;
// Instants further from 1970 than this go to localtime_r as they are: their
// years approach what struct tm can hold, and t + offset must not overflow.
constexpr int64_t kBound = int64_t(1) << 55;
constexpr size_t kSharedPeriods = 128;
constexpr size_t kThreadPeriods = 8;

struct Period {
  int64_t first = 0;  // first and last instant with this offset, both included
  int64_t last = -1;
  long gmtoff = 0;
};

// What identifies the zone the C library has loaded.
struct ZoneId {
  bool tzSet = false;
  std::string tz;
  bool fileOk = false;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtimeSec = 0;
  long mtimeNsec = 0;
  off_t size = 0;
  bool operator==(const ZoneId&) const = default;
};

std::mutex g_mu;  // the shared periods, the zone's identity, and our calls of tzset
std::vector<Period> g_periods;  // guarded by g_mu
ZoneId g_zone;                  // guarded by g_mu
bool g_loaded = false;          // guarded by g_mu
// Bumped whenever the zone is reloaded: threads drop their periods.
std::atomic<uint64_t> g_generation{1};
// False while the zone counts leap seconds (the "right/" zones): their
// fields do not follow from the offset alone, so every call asks localtime_r.
std::atomic<bool> g_plain{true};
// The second in which TZ and the zone file were last looked at.
std::atomic<int64_t> g_checkedAt{INT64_MIN};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The proleptic Gregorian date of a day counted from 1970-01-01 (the
// algorithm of H. Hinnant's "chrono-compatible low-level date algorithms").
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

void FromOffset(int64_t t, long gmtoff, LocalFields& out) {
  const int64_t local = t + gmtoff;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  CivilFromDays(days, out.year, out.month, out.day);
  out.hour = int(sod / 3600);
  out.minute = int(sod / 60 % 60);
  out.second = int(sod % 60);
  out.gmtoff = gmtoff;
}

bool FromLibc(int64_t t, LocalFields& out) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return false;
  out.year = int64_t(tm.tm_year) + 1900;
  out.month = tm.tm_mon + 1;
  out.day = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.minute = tm.tm_min;
  out.second = tm.tm_sec;
  out.gmtoff = tm.tm_gmtoff;
  return true;
}

// The offset at t by localtime_r; false where it fails. Notes a zone whose
// fields differ from those the offset gives (leap seconds).
bool Probe(int64_t t, long& gmtoff) {
  LocalFields a;
  if (!FromLibc(t, a)) return false;
  LocalFields b;
  FromOffset(t, a.gmtoff, b);
  if (a.year != b.year || a.month != b.month || a.day != b.day || a.hour != b.hour || a.minute != b.minute ||
      a.second != b.second)
    g_plain.store(false, std::memory_order_relaxed);
  gmtoff = a.gmtoff;
  return true;
}

// The period around t (|t| < kBound), under g_mu. False where localtime_r
// fails at t.
bool FindPeriodLocked(int64_t t, Period& p) {
  long off = 0;
  if (!Probe(t, off)) return false;
  auto same = [&](int64_t x) {
    long o = 0;
    return Probe(x, o) && o == off;
  };
  // Walk each way a day at a time while the offset holds; where it changed,
  // halve the day down to the second.
  auto edge = [&](int64_t dir) {
    int64_t known = t;
    const int64_t limit = t + dir * kReach;
    while (known != limit) {
      const int64_t next = dir < 0 ? std::max(known - kStep, limit) : std::min(known + kStep, limit);
      if (same(next)) {
        known = next;
        continue;
      }
      int64_t other = next;  // differs; `known` has the offset
      while ((dir < 0 ? known - other : other - known) > 1) {
        const int64_t mid = known + (other - known) / 2;
        if (same(mid))
          known = mid;
        else
          other = mid;
      }
      break;
    }
    return known;
  };
  p.first = edge(-1);
  p.last = edge(+1);
  p.gmtoff = off;
  return true;
}

// The zone file the C library reads for this TZ (as glibc's tzset does).
std::string ZoneFile(const ZoneId& z) {
  if (!z.tzSet) return "/etc/localtime";
  std::string s = z.tz;
  if (s.empty()) s = "Universal";
  if (s[0] == ':') s.erase(0, 1);
  if (!s.empty() && s[0] == '/') return s;
  const char* dir = std::getenv("TZDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + s;
}

void CheckLocked() {
  ZoneId z;
  if (const char* tz = std::getenv("TZ"); tz != nullptr) {
    z.tzSet = true;
    z.tz = tz;
  }
  struct stat st {};
  if (::stat(ZoneFile(z).c_str(), &st) == 0) {
    z.fileOk = true;
    z.dev = st.st_dev;
    z.ino = st.st_ino;
    z.mtimeSec = st.st_mtim.tv_sec;
    z.mtimeNsec = st.st_mtim.tv_nsec;
    z.size = st.st_size;
  }
  if (g_loaded && z == g_zone) return;
  tzset();
  g_zone = std::move(z);
  g_loaded = true;
  g_periods.clear();
  g_plain.store(true, std::memory_order_relaxed);
  g_generation.fetch_add(1, std::memory_order_release);
}

void CheckEverySecond() {
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  int64_t last = g_checkedAt.load(std::memory_order_relaxed);
  if (now != last && g_checkedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) CheckLocalZone();
}

struct ThreadPeriods {
  uint64_t generation = 0;
  Period periods[kThreadPeriods];
  size_t count = 0;
  size_t next = 0;  // the slot the next period replaces once all are used
};

}  // namespace

void CheckLocalZone() {
  std::lock_guard lock(g_mu);
  CheckLocked();
}

bool LocalTime(time_t tt, LocalFields& out) {
  CheckEverySecond();
  const int64_t t = static_cast<int64_t>(tt);
  if (t <= -kBound || t >= kBound || !g_plain.load(std::memory_order_relaxed)) return FromLibc(t, out);

  thread_local ThreadPeriods mine;
  const uint64_t gen = g_generation.load(std::memory_order_acquire);
  if (mine.generation != gen) {
    mine.generation = gen;
    mine.count = 0;
    mine.next = 0;
  }
  for (size_t i = 0; i < mine.count; ++i) {
    const Period& p = mine.periods[i];
    if (p.first <= t && t <= p.last) {
      FromOffset(t, p.gmtoff, out);
      return true;
    }
  }

  Period found;
  {
    std::lock_guard lock(g_mu);
    bool have = false;
    for (const Period& p : g_periods) {
      if (p.first <= t && t <= p.last) {
        found = p;
        have = true;
        break;
      }
    }
    if (!have) {
      if (!FindPeriodLocked(t, found)) return false;
      if (!g_plain.load(std::memory_order_relaxed)) {
        // Leap seconds: no period is to be trusted, here or in any thread.
        g_periods.clear();
        g_generation.fetch_add(1, std::memory_order_release);
        return FromLibc(t, out);
      }
      if (g_periods.size() >= kSharedPeriods) g_periods.clear();
      g_periods.push_back(found);
    }
  }
  if (mine.count < kThreadPeriods) {
    mine.periods[mine.count++] = found;
  } else {
    mine.periods[mine.next] = found;
    mine.next = (mine.next + 1) % kThreadPeriods;
  }
  FromOffset(t, found.gmtoff, out);
  return true;
}

}  // namespace base
