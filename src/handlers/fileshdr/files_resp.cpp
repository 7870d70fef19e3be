// The JSON form of the file and folder records.
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "src/handlers/fileshdr/files.h"

namespace fileshdr {

namespace json = boost::json;

FileTime::FileTime(int64_t s, int64_t ns) : sec(s + ns / 1000000000), nsec(ns % 1000000000) {
  if (nsec < 0) {  // floor, so times before 1970 keep a positive fraction
    nsec += 1000000000;
    sec -= 1;
  }
}

FileTime::FileTime(std::chrono::system_clock::time_point t)
    : FileTime(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

std::string FormatRFC3339Local(FileTime t) {
  const int64_t frac = t.nsec;
  const time_t tt = static_cast<time_t>(t.sec);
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
  const bool wide = info.mod_sec != 0 || info.mod_nsec != 0;
  return MetadataResp{info.name, info.size, wide ? FileTime(info.mod_sec, info.mod_nsec) : FileTime(info.mod_time),
                      info.is_dir};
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
