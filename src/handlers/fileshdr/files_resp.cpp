// The JSON form of the file and folder records.
#include <charconv>
#include <ctime>
#include <stdexcept>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "src/base/local_time.h"
#include "src/handlers/fileshdr/files.h"
#include "src/json/write.h"

namespace fileshdr {

FileTime::FileTime(int64_t s, int64_t ns) : sec(s + ns / 1000000000), nsec(ns % 1000000000) {
  if (nsec < 0) {  // floor, so times before 1970 keep a positive fraction
    nsec += 1000000000;
    sec -= 1;
  }
}

FileTime::FileTime(std::chrono::system_clock::time_point t)
    : FileTime(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count()) {}

namespace {

void put2(std::string& out, int v) {
  out.push_back(char('0' + v / 10 % 10));
  out.push_back(char('0' + v % 10));
}

}  // namespace

void AppendRFC3339Local(std::string& out, FileTime t) {
  // Not localtime_r: its process-wide lock, taken for every entry of a
  // listing, made concurrent listings queue on each other.
  base::LocalFields tm;
  if (!base::LocalTime(static_cast<time_t>(t.sec), tm)) throw std::out_of_range("time outside the calendar");
  const long long year = tm.year;
  if (year < 0 || year > 9999) throw std::out_of_range("year outside of range [0,9999]");

  // Digits by hand: a listing writes one of these per entry.
  put2(out, int(year / 100));
  put2(out, int(year % 100));
  out.push_back('-');
  put2(out, tm.month);
  out.push_back('-');
  put2(out, tm.day);
  out.push_back('T');
  put2(out, tm.hour);
  out.push_back(':');
  put2(out, tm.minute);
  out.push_back(':');
  put2(out, tm.second);
  if (t.nsec != 0) {
    char f[9];
    int64_t v = t.nsec;
    for (int i = 8; i >= 0; --i, v /= 10) f[i] = char('0' + v % 10);
    size_t n = 9;
    while (f[n - 1] == '0') --n;  // nsec != 0: a non-zero digit stays
    out.push_back('.');
    out.append(f, n);
  }
  long off = tm.gmtoff;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  off /= 60;  // the offset's seconds are not written
  put2(out, int(off / 60));
  out.push_back(':');
  put2(out, int(off % 60));
}

std::string FormatRFC3339Local(FileTime t) {
  std::string out;
  AppendRFC3339Local(out, t);
  return out;
}

MetadataResp MetadataResp::From(const fs::FileInfo& info) {
  const bool wide = info.mod_sec != 0 || info.mod_nsec != 0;
  return MetadataResp{info.name, info.size, wide ? FileTime(info.mod_sec, info.mod_nsec) : FileTime(info.mod_time),
                      info.is_dir};
}

boost::json::value MetadataResp::ToJSON() const {
  boost::json::object o;
  o["name"] = Name;
  o["size"] = Size;
  o["modTime"] = FormatRFC3339Local(ModTime);
  o["isDir"] = IsDir;
  return o;
}

void MetadataResp::AppendJSON(std::string& out) const {
  out.append("{\"name\":");
  json::AppendString(out, Name, true);
  out.append(",\"size\":");
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, Size);
  out.append(num, size_t(r.ptr - num));
  out.append(",\"modTime\":\"");
  AppendRFC3339Local(out, ModTime);
  out.append(IsDir ? "\",\"isDir\":true}" : "\",\"isDir\":false}");
}

void ListResp::AppendJSON(std::string& out) const {
  out.append("{\"metadatas\":[");
  for (size_t i = 0; i < Metadatas.size(); ++i) {
    if (i > 0) out.push_back(',');
    Metadatas[i].AppendJSON(out);
  }
  out.append("]}");
}

boost::json::value ListResp::ToJSON() const {
  boost::json::array a;
  a.reserve(Metadatas.size());
  for (const auto& m : Metadatas) a.push_back(m.ToJSON());
  boost::json::object o;
  o["metadatas"] = std::move(a);
  return o;
}

}  // namespace fileshdr
