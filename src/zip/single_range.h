// ParseSingleRange: what a Range header asks of a body of known length, for
// replies that serve one range (206) or the whole body (200) but never a
// multipart/byteranges body.
#pragma once

#include <cstdint>
#include <string_view>

namespace zip {

struct RangeAsk {
  enum Kind {
    Whole,          // no Range, one that is not understood, or several ranges: 200
    One,            // the bytes [first, last]: 206
    Unsatisfiable,  // a range that starts past the end: 416
  };
  Kind kind = Whole;
  int64_t first = 0;
  int64_t last = 0;  // inclusive
};

// The meaning of `value` (a Range header) for a body of `size` bytes, after
// RFC 9110 14.2: a value that does not parse is ignored; "bytes=A-B",
// "bytes=A-" and "bytes=-N" are served, the end clipped to the body; a
// list of several ranges gets the whole body (a client resuming a download
// asks for one). Never fails.
RangeAsk ParseSingleRange(std::string_view value, int64_t size);

}  // namespace zip
