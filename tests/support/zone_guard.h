// ZoneGuard: a test's own TZ for one scope, as the C library reads it,
// restored afterwards. The local-time cache looks at the zone again at once
// rather than within its second, so a test sees the new zone straight away.
#pragma once

#include <cstdlib>
#include <ctime>
#include <string>

#include "src/base/local_time.h"

namespace testsupport {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
    base::CheckLocalZone();
  }
  ~ZoneGuard() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    base::CheckLocalZone();
  }
  ZoneGuard(const ZoneGuard&) = delete;
  ZoneGuard& operator=(const ZoneGuard&) = delete;

 private:
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport
