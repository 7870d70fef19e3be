// Sources, sinks and the small writers shared by the byte-range writers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "byteranges/range.h"
#include "src/errors/error.h"

namespace byteranges {

using errors::Error;

// What the ranges are read from: an open file, usually.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Up to n bytes; {0, errors::ErrEOF} at the end.
  virtual std::pair<size_t, Error> Read(char* buf, size_t n) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual std::pair<int64_t, Error> Seek(int64_t offset, int whence) = 0;
  // The open file behind the source, so that its bytes can be named as
  // regions instead of read; -1 when there is none.
  virtual int Fd() const { return -1; }
};

// A sink's WriteRegion when the file ended inside the region.
extern const Error ErrShortRegion;

// Where bytes go: a pipe or a buffer.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::pair<size_t, Error> Write(const char* buf, size_t n) = 0;
  std::pair<size_t, Error> Write(const std::string& s) { return Write(s.data(), s.size()); }
  // Whether WriteRegion works: the sink passes file regions on.
  virtual bool AcceptsRegions() const { return false; }
  // Hands over [offset, offset+length) of the open file fd; the bytes
  // delivered and, when not all, the reason. Only where AcceptsRegions.
  virtual std::pair<int64_t, Error> WriteRegion(int, int64_t, int64_t) {
    return {0, Error::New("sink takes no file regions")};
  }
};

// A growable in-memory buffer.
class Buffer : public Sink {
 public:
  using Sink::Write;
  std::pair<size_t, Error> Write(const char* buf, size_t n) override {
    data_.append(buf, n);
    return {n, Error()};
  }
  const std::string& str() const { return data_; }
  size_t size() const { return data_.size(); }

 private:
  std::string data_;
};

// Headers as name to values.
using Header = std::map<std::string, std::vector<std::string>>;

// The status line of 200 or 206; other codes write nothing.
Error writeStatus(Sink& buf, int code);
// "Name: value\r\n" for each name (in its canonical spelling,
// base::CanonicalHeaderKey) in byte order and each value in order.
Error writeHeaders(Sink& buf, const Header& h);
// Copies exactly the part's bytes from src to dst: as one file region when
// the source has a file, the sink takes regions and the part is at least
// kMinRegion long, else through a buffer.
Error writePartBody(ReadSeeker& src, Sink& dst, const Part& part);
// 30 random bytes as 60 lower-case hexadecimal digits.
std::pair<std::string, Error> randomBoundary();

// "bytes F-L/S" of a part.
std::string contentRangeValue(const Part& part);

// Bytes copied per pipe write: fixed, so memory never grows with a range.
inline constexpr size_t kCopyChunk = 1024 * 1024;
// Parts at least this long go out as file regions. A region costs the
// consumer a flush and a sendfile call of its own; shorter parts are cheaper
// copied, as they then join the part headers in one send.
inline constexpr int64_t kMinRegion = 64 * 1024;

}  // namespace byteranges
