#include "byteranges/range.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/error_assert.h"

using byteranges::Part;
using byteranges::RangeToParts;

namespace {

// Both ends are inclusive offsets: {0, 499} is 500 bytes, and an empty part has its last one below
// its first, as in {1000, 999}.
struct Span {
  int64_t first, last;
};

struct Case {
  std::string value;
  std::string size;
  std::vector<Span> want;  // used when err is empty
  std::string err;
};

std::string show(const std::vector<Part>& ps) {
  std::string s;
  for (const auto& p : ps) s += std::to_string(p.rangeStartInt) + "-" + std::to_string(p.rangeEndInt) + " ";
  return s;
}

void runCases(const std::vector<Case>& cases) {
  for (const auto& tc : cases) {
    SCOPED_TRACE("value [" + tc.value + "] size [" + tc.size + "]");
    auto [parts, err] = RangeToParts(tc.value, "text/plain", tc.size);
    if (!tc.err.empty()) {
      EXPECT_EQ(err.Message(), tc.err);
      EXPECT_TRUE(parts.empty()) << "a refusal returns no parts";
      continue;
    }
    ASSERT_OK(err);
    ASSERT_EQ(parts.size(), tc.want.size()) << show(parts);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].rangeStartInt, tc.want[i].first) << "part " << i;
      EXPECT_EQ(parts[i].rangeEndInt, tc.want[i].last) << "part " << i;
      EXPECT_EQ(parts[i].contentType, "text/plain");
      EXPECT_EQ(parts[i].fileSize, tc.size);
    }
  }
}

}  // namespace

// An open end becomes size - 1, and a suffix of n bytes starts at size - n: -200 of 1000 gives
// 800-999, and -0 gives 1000-999. Blank pieces between commas are skipped, so a value of nothing
// but commas succeeds with no parts.
TEST(RangeToParts, ResolvesAgainstKnownSize) {
  runCases({
      {"", "1000", {}, ""},
      {"bytes=", "1000", {}, ""},
      {"bytes=0-499", "1000", {{0, 499}}, ""},
      {"bytes=500-", "1000", {{500, 999}}, ""},
      {"bytes=-200", "1000", {{800, 999}}, ""},
      {"bytes=-0", "1000", {{1000, 999}}, ""},  // an empty part, still accepted
      {"bytes=0-0", "1000", {{0, 0}}, ""},
      {"bytes=999-999", "1000", {{999, 999}}, ""},
      {"bytes=999-", "1000", {{999, 999}}, ""},
      {"bytes=-999", "1000", {{1, 999}}, ""},
      {"bytes=0-999", "1000", {{0, 999}}, ""},
      {"bytes= 0-9 , , 20-29", "1000", {{0, 9}, {20, 29}}, ""},
      {"bytes=\t0 - 9\t", "1000", {{0, 9}}, ""},
      {"bytes=,,,", "1000", {}, ""},
      {"bytes=0-9,5-14,0-9", "1000", {{0, 9}, {5, 14}, {0, 9}}, ""},
      {"bytes=900-999,0-9", "1000", {{900, 999}, {0, 9}}, ""},  // header order kept
      {"bytes=+5-+9", "1000", {{5, 9}}, ""},                    // the integer parser's sign
      {"bytes=-+5", "1000", {{995, 999}}, ""},
      {"bytes=0009-0010", "1000", {{9, 10}}, ""},
  });
}

// A piece is cut at its first dash. So 5--3 leaves -3 as the end, a valid integer but a negative
// one, while -5-9 leaves an empty start and the unparsable end 5-9. An end must be below the size:
// 999 passes for 1000, and 1000 does not.
TEST(RangeToParts, RefusesWithTheMessageOfTheFirstFault) {
  const std::string big = "9223372036854775808";  // one above the 64-bit maximum
  runCases({
      {"Bytes=0-9", "1000", {}, "byte= not found"},
      {"bytes 0-9", "1000", {}, "byte= not found"},
      {"bytes =0-9", "1000", {}, "byte= not found"},
      {"items=0-1", "1000", {}, "byte= not found"},
      {"bytes", "1000", {}, "byte= not found"},
      {" bytes=0-9", "1000", {}, "byte= not found"},
      {"bytes=10", "1000", {}, "- not found"},
      {"bytes=0-9,10", "1000", {}, "- not found"},
      {"bytes=-", "1000", {}, "both start and end are empty"},
      {"bytes=5--3", "1000", {}, "invalid range end"},
      {"bytes=--3", "1000", {}, "invalid range end"},
      {"bytes=0-1000", "1000", {}, "invalid range end"},  // never clamped
      {"bytes=-1000", "1000", {}, "invalid range end"},
      {"bytes=-1001", "1000", {}, "invalid range end"},
      {"bytes=5-3", "1000", {}, "invalid range start"},
      {"bytes=1000-", "1000", {}, "invalid range start"},
      {"bytes=-5-9", "1000", {}, "invalid range end parsing \"5-9\": invalid syntax"},
      {"bytes=0-9,5-3", "1000", {}, "invalid range start"},  // a later bad part spoils all
      {"bytes=0-9,5-1000", "1000", {}, "invalid range end"},
      {"bytes=a-9", "1000", {}, "invalid range start parsing \"a\": invalid syntax"},
      {"bytes=0-x", "1000", {}, "invalid range end parsing \"x\": invalid syntax"},
      {"bytes=0 1-9", "1000", {}, "invalid range start parsing \"0 1\": invalid syntax"},
      {"bytes=0-" + big, "1000", {}, "invalid range end parsing \"" + big + "\": value out of range"},
      {"bytes=" + big + "-", "1000", {}, "invalid range start parsing \"" + big + "\": value out of range"},
      {"bytes=-" + big, "1000", {}, "invalid range end parsing \"" + big + "\": value out of range"},
      {"bytes=0-9", "0", {}, "invalid file size"},
      {"bytes=0-9", "-5", {}, "invalid file size"},
      {"bytes=0-9", "ten", {}, "invalid file size parsing \"ten\": invalid syntax"},
      {"bytes=0-9", "", {}, "invalid file size parsing \"\": invalid syntax"},
  });
}

// Every piece is split before any is checked, and each part's checks run
// in a fixed order (size, end, suffix, open range, start): a value with
// several faults is refused for the first of them.
TEST(RangeToParts, FaultsAreFoundInTheirOrder) {
  // With size 1000 the row -2000 would fail as an end, but with * there is no bound to exceed, so
  // it gets as far as the suffix check. Likewise x- with * is refused as an open range before its
  // start is parsed.
  runCases({
      {"bytes=5-3,10", "1000", {}, "- not found"},
      {"bytes=0-x", "0", {}, "invalid file size"},
      {"bytes=-5", "0", {}, "invalid file size"},
      {"bytes=a-x", "1000", {}, "invalid range end parsing \"x\": invalid syntax"},
      {"bytes=-x", "*", {}, "invalid range end parsing \"x\": invalid syntax"},
      {"bytes=-2000", "*", {}, "file size is unknown"},
      {"bytes=x-", "*", {}, "range end equals to file size while file size is unknown"},
      {"bytes=x-", "1000", {}, "invalid range start parsing \"x\": invalid syntax"},
      {"bytes=1000-5", "1000", {}, "invalid range start"},
  });
}

// The last offset is max - 1, so max itself is refused as an end, and a suffix of max - 1 bytes
// starts at 1.
TEST(RangeToParts, HugeValuesStayExact) {
  // The largest 64-bit size: arithmetic near the edge must not overflow.
  const std::string max = "9223372036854775807";
  runCases({
      {"bytes=9223372036854775806-", max, {{9223372036854775806LL, 9223372036854775806LL}}, ""},
      {"bytes=-9223372036854775806", max, {{1, 9223372036854775806LL}}, ""},
      {"bytes=0-9223372036854775806", max, {{0, 9223372036854775806LL}}, ""},
      {"bytes=0-" + max, max, {}, "invalid range end"},
      {"bytes=-" + max, max, {}, "invalid range end"},
  });
}

// Without a size, a range needs both ends. A lone dash counts as an open range here, so its
// message differs from the one it gets with size 1000.
TEST(RangeToParts, UnknownSize) {
  runCases({
      {"bytes=0-9", "*", {{0, 9}}, ""},
      {"bytes=100000-100009", "*", {{100000, 100009}}, ""},
      {"bytes=0-", "*", {}, "range end equals to file size while file size is unknown"},
      {"bytes=-", "*", {}, "range end equals to file size while file size is unknown"},
      {"bytes=-5", "*", {}, "file size is unknown"},
      {"bytes=9-0", "*", {}, "invalid range start"},
  });
  auto [parts, err] = RangeToParts("bytes=0-9", "", "*");
  ASSERT_FALSE(err);
  // An unknown size is stored as -1, which no accepted number can equal, since negative sizes are
  // refused.
  EXPECT_EQ(parts[0].fileSizeInt, -1);
}

TEST(RangeToParts, KeepsTheTextsAsWritten) {
  auto [parts, err] = RangeToParts("bytes= 5 -  ,-3", "image/png", "10");
  ASSERT_OK(err);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].rangeStart, "5");
  EXPECT_EQ(parts[0].rangeEnd, "");
  EXPECT_EQ(parts[1].rangeStart, "");
  EXPECT_EQ(parts[1].rangeEnd, "3");
  EXPECT_EQ(parts[1].fileSizeInt, 10);
  EXPECT_EQ(parts[1].contentType, "image/png");
}

// One leading sign is accepted, but spaces, separators and a hex prefix are not. The value must
// fit 64 bits: one step past either limit fails.
TEST(ParseInt64, Edges) {
  struct {
    std::string in;
    int64_t want;
    bool ok;
  } cases[] = {
      {"0", 0, true},
      {"-0", 0, true},
      {"+12", 12, true},
      {"9223372036854775807", INT64_MAX, true},
      {"-9223372036854775808", INT64_MIN, true},
      {"9223372036854775808", 0, false},
      {"-9223372036854775809", 0, false},
      {"99999999999999999999999", 0, false},
      {"", 0, false},
      {"+", 0, false},
      {"1_000", 0, false},
      {"0x10", 0, false},
      {" 1", 0, false},
  };
  for (const auto& c : cases) {
    auto [v, err] = byteranges::parseInt64(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.in;
    }
  }
}
