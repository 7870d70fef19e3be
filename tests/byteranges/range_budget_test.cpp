#include "byteranges/range_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "byteranges/range.h"

using byteranges::RangeBudget;
using byteranges::RangeToParts;

namespace {

std::string repeated(const std::string& range, size_t n) {
  std::string v = "bytes=";
  for (size_t i = 0; i < n; ++i) v += (i > 0 ? "," : "") + range;
  return v;
}

}  // namespace

TEST(RangeBudget, CountsRangesAndBytes) {
  const int64_t kMax = INT64_MAX;
  struct Case {
    const char* what;
    int64_t size;
    std::vector<int64_t> lengths;
    bool exceeded;
  };
  std::vector<Case> cases = {
      {"nothing", 1000, {}, false},
      {"the whole file once", 1000, {1000}, false},
      {"halves, exactly the size", 1000, {500, 500}, false},
      {"one byte past the size", 1000, {500, 501}, true},
      {"the file twice", 1000, {1000, 1000}, true},
      {"sums that would overflow", kMax, {kMax, kMax, kMax}, true},
      {"unknown size: only the number counts", -1, {kMax, kMax}, false},
      {"an empty file, empty ranges", 0, {0, 0}, false},
  };
  cases.push_back({"100 ranges", 1000, std::vector<int64_t>(100, 1), false});
  cases.push_back({"101 ranges", 1000, std::vector<int64_t>(101, 1), true});
  cases.push_back({"101 empty ranges", 1000, std::vector<int64_t>(101, 0), true});
  cases.push_back({"101 ranges, unknown size", -1, std::vector<int64_t>(101, 1), true});
  for (const Case& c : cases) {
    RangeBudget b(c.size);
    bool seen = false;
    for (int64_t len : c.lengths) {
      b.Add(len);
      // Once exceeded, a budget stays exceeded.
      if (seen) {
        EXPECT_TRUE(b.Exceeded()) << c.what;
      }
      seen = b.Exceeded();
    }
    EXPECT_EQ(b.Exceeded(), c.exceeded) << c.what;
  }
}

// With a budget, RangeToParts gives the same parts and the same refusals as
// without one, except that a value asking for too much gives no parts and
// leaves the budget exceeded (what the budget holds after a refusal does
// not matter: the request is refused).
TEST(RangeToParts, WithABudget) {
  struct Case {
    const char* what;
    std::string value;
    std::string size;
    size_t parts;  // when neither whole nor err
    bool whole;
    std::string err;
  };
  const Case cases[] = {
      {"no ranges", "bytes=", "1000", 0, false, ""},
      {"one range", "bytes=0-", "1000", 1, false, ""},
      {"overlapping within the size", "bytes=0-499,250-749", "1000", 2, false, ""},
      {"exactly the size", "bytes=0-4,5-9", "10", 2, false, ""},
      {"one byte more", "bytes=0-4,4-9", "10", 0, true, ""},
      {"the file twice", "bytes=0-,0-", "10", 0, true, ""},
      {"1,400 open ranges", repeated("0-", 1400), "1048576", 0, true, ""},
      {"100 ranges", repeated("0-0", 100), "1000", 100, false, ""},
      {"101 ranges", repeated("0-0", 101), "1000", 0, true, ""},
      {"101 ranges, unknown size", repeated("0-0", 101), "*", 0, true, ""},
      {"101 empty ranges", repeated("-0", 101), "1000", 0, true, ""},
      // A refusal stays a refusal wherever the fault is.
      {"a bad range after too many", repeated("0-0", 101) + ",5-3", "1000", 0, false, "invalid range start"},
      {"a bad range after too many bytes", "bytes=0-,0-,0-1000", "1000", 0, false, "invalid range end"},
      {"a missing dash after a bad range", "bytes=5-3," + repeated("0-", 200).substr(6) + ",7", "1000", 0,
       false, "- not found"},
      {"a bad size", repeated("0-0", 101), "0", 0, false, "invalid file size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [plain, plainErr] = RangeToParts(c.value, "text/plain", c.size);
    RangeBudget budget(c.size == "*" ? -1 : std::stoll(c.size));
    auto [parts, err] = RangeToParts(c.value, "text/plain", c.size, &budget);
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(plainErr.Message(), c.err) << "a budget changes no refusal";
    if (c.err.empty()) {
      EXPECT_EQ(budget.Exceeded(), c.whole);
    }
    if (!c.err.empty() || c.whole) {
      EXPECT_TRUE(parts.empty());
      continue;
    }
    ASSERT_EQ(parts.size(), c.parts);
    ASSERT_EQ(plain.size(), c.parts);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].rangeStartInt, plain[i].rangeStartInt);
      EXPECT_EQ(parts[i].rangeEndInt, plain[i].rangeEndInt);
    }
  }
}

// Without a budget the list is not limited.
TEST(RangeToParts, WithoutABudgetEveryPartIsKept) {
  auto [parts, err] = RangeToParts(repeated("0-", 1400), "text/plain", "1048576");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(parts.size(), 1400u);
}
