#include "byteranges/range_budget.h"

#include <limits>

namespace byteranges {

void RangeBudget::Add(int64_t length) {
  if (count_ <= kMaxRanges) ++count_;  // past the limit the number no longer matters
  if (length <= 0) return;
  if (length > std::numeric_limits<int64_t>::max() - total_) {
    overflowed_ = true;  // more than any file holds
    return;
  }
  total_ += length;
}

bool RangeBudget::Exceeded() const {
  return count_ > kMaxRanges || (fileSize_ >= 0 && (overflowed_ || total_ > fileSize_));
}

}  // namespace byteranges
