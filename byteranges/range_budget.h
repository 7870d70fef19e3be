// How much one range request may ask of a file before it is answered with
// the whole file instead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace byteranges {

// RangeBudget adds up the ranges of one request as they are read. A
// request with more than kMaxRanges ranges, or whose ranges add up to more
// than the file's size, would cost more as a ranged reply than the file
// itself (1,400 times "0-" asks for the file 1,400 times over), so it is
// answered with the whole file once, with 200, as nginx does past its range
// limit. Ranges within both bounds are served as asked, overlapping ones
// included. Both places that serve ranges (the download endpoint and the
// client-file handler) measure with this class, so they agree on the rule.
//
// The limits apply only to a value that would otherwise be served: the
// callers refuse an unsatisfiable or malformed value first, however many
// ranges come before the fault.
class RangeBudget {
 public:
  static constexpr size_t kMaxRanges = 100;

  // fileSize < 0: the size is unknown, and only the number of ranges counts.
  explicit RangeBudget(int64_t fileSize) : fileSize_(fileSize) {}

  // Counts one range of `length` bytes (a negative length counts as none).
  void Add(int64_t length);
  // Whether the ranges counted so far ask for too much. Once true, stays
  // true as more ranges are added.
  bool Exceeded() const;

 private:
  int64_t fileSize_;
  size_t count_ = 0;
  int64_t total_ = 0;
  bool overflowed_ = false;  // the total no longer fits: more than any size
};

}  // namespace byteranges
