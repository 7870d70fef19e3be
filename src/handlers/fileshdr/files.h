// Request and reply records of the file and folder endpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "src/fs/fs.h"

namespace fileshdr {

// A point in time as seconds and nanoseconds since 1970, wide enough for
// any file time (a nanosecond time_point ends in 2262).
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;  // 0..999999999
  FileTime() = default;
  FileTime(int64_t s, int64_t ns);
  FileTime(std::chrono::system_clock::time_point t);  // NOLINT: implicit on purpose
};

// One entry: the reply of Metadata and each entry of List.
struct MetadataResp {
  std::string Name;
  int64_t Size = 0;
  FileTime ModTime;
  bool IsDir = false;

  static MetadataResp From(const fs::FileInfo& info);
  // {"name","size","modTime","isDir"}; throws std::out_of_range when the
  // time cannot be written (a year outside 0..9999).
  boost::json::value ToJSON() const;
  // The same JSON text as rendering ToJSON, written straight into `out`.
  void AppendJSON(std::string& out) const;
};

struct ListResp {
  std::vector<MetadataResp> Metadatas;
  boost::json::value ToJSON() const;  // never null: an empty folder gives []
  // The same JSON text as rendering ToJSON, without building the tree
  // (a listing of many entries is mostly that tree's allocations).
  void AppendJSON(std::string& out) const;
};

struct MkdirReq {
  std::string Path;
};

struct MoveReq {
  std::string OldPath;
  std::string NewPath;
};

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) in the
// server's local zone, "Z" for a zero offset. Throws std::out_of_range for
// a year outside 0..9999.
std::string FormatRFC3339Local(FileTime t);
void AppendRFC3339Local(std::string& out, FileTime t);

}  // namespace fileshdr
