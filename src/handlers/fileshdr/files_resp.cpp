// The JSON form of the file and folder records.
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "src/handlers/fileshdr/files.h"

namespace fileshdr {

namespace json = boost::json;

std::string FormatRFC3339Local(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {  // floor, so times before 1970 keep a positive fraction
    frac += 1000000000;
    secs -= 1;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // The zone is read once (TZ as the C library sees it); calling tzset per
  // entry would re-examine the zone file for every line of a listing.
  static const bool zoneLoaded = (tzset(), true);
  (void)zoneLoaded;
  if (localtime_r(&tt, &tm) == nullptr) throw std::out_of_range("time outside the calendar");
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 0 || year > 9999) throw std::out_of_range("year outside of range [0,9999]");

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d", year, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, size_t(n));
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, "%09lld", static_cast<long long>(frac));
    std::string digits(f);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    off /= 60;  // the offset's seconds are not written
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 60, off % 60);
    out += buf;
  }
  return out;
}

MetadataResp MetadataResp::From(const fs::FileInfo& info) {
  return MetadataResp{info.name, info.size, info.mod_time, info.is_dir};
}

json::value MetadataResp::ToJSON() const {
  json::object o;
  o["name"] = Name;
  o["size"] = Size;
  o["modTime"] = FormatRFC3339Local(ModTime);
  o["isDir"] = IsDir;
  return o;
}

json::value ListResp::ToJSON() const {
  json::array a;
  a.reserve(Metadatas.size());
  for (const auto& m : Metadatas) a.push_back(m.ToJSON());
  json::object o;
  o["metadatas"] = std::move(a);
  return o;
}

}  // namespace fileshdr
