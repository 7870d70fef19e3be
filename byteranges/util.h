// Sources, sinks and the small writers shared by the byte-range writers.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "byteranges/range.h"
#include "src/base/io.h"
#include "src/errors/error.h"

namespace byteranges {

using errors::Error;

// The text of the error that a part whose file ended (or shrank) before the
// part did fails with.
inline constexpr const char* kShortSource = "request range length is larger than file size";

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
// Errors: the sink's write error.
Error writeStatus(Sink& buf, int code);
// "Name: value\r\n" for each name (in its canonical spelling,
// base::CanonicalHeaderKey) in byte order and each value in order.
// Errors: the sink's write error.
Error writeHeaders(Sink& buf, const Header& h);
// Copies exactly the part's bytes from src to dst: as one file region when
// the source has a file, the sink takes regions and the part is at least
// kMinRegion long, else through a buffer. Errors: "request range length is
// larger than file size" when the source ends first; "short write"; the
// source's read or seek error, or "multiple Read calls return no data or
// error"; the sink's write error.
Error writePartBody(io::ReadSeeker& src, Sink& dst, const Part& part);
// 30 random bytes as 60 lower-case hexadecimal digits.
// Errors: the system's getrandom error.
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
