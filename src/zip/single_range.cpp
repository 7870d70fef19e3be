#include "src/zip/single_range.h"

#include <charconv>

#include "src/base/equal_fold.h"
#include "src/base/http_space.h"

namespace zip {

namespace {

// Decimal digits only (no sign, no space); false when empty or too large.
bool digits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

RangeAsk ParseSingleRange(std::string_view value, int64_t size) {
  RangeAsk whole;
  value = base::TrimHTTPSpace(value);
  constexpr std::string_view kUnit = "bytes=";
  if (value.size() < kUnit.size() || !base::EqualFoldASCII(value.substr(0, kUnit.size()), kUnit)) return whole;
  std::string_view bounds = base::TrimHTTPSpace(value.substr(kUnit.size()));
  if (bounds.find(',') != std::string_view::npos) return whole;
  const size_t dash = bounds.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view a = base::TrimHTTPSpace(bounds.substr(0, dash));
  const std::string_view b = base::TrimHTTPSpace(bounds.substr(dash + 1));
  RangeAsk r;
  r.kind = RangeAsk::One;
  if (a.empty()) {
    int64_t n = 0;
    if (!digits(b, n)) return whole;
    if (n == 0 || size == 0) return RangeAsk{RangeAsk::Unsatisfiable};
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return r;
  }
  int64_t first = 0, last = 0;
  if (!digits(a, first)) return whole;
  if (b.empty()) {
    last = size - 1;
  } else {
    if (!digits(b, last) || last < first) return whole;
    if (last >= size) last = size - 1;
  }
  if (first >= size) return RangeAsk{RangeAsk::Unsatisfiable};
  r.first = first;
  r.last = last;
  return r;
}

}  // namespace zip
