#include "src/handlers/fileshdr/files.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "src/base/local_time.h"
#include "src/json/write.h"

#include <chrono>
#include <cstdint>
#include <iterator>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include "tests/support/zone_guard.h"

using namespace std::chrono;
using fileshdr::FormatRFC3339Local;

namespace {

using testsupport::ZoneGuard;

system_clock::time_point at(int64_t secs, int64_t nanos = 0) {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace

TEST(FormatRFC3339Local, ZonesAndFractions) {
  const int64_t t = 1614834367;  // 2021-03-04T05:06:07Z
  struct Case {
    const char* tz;
    int64_t nanos;
    std::string want;
  } cases[] = {
      {"UTC0", 0, "2021-03-04T05:06:07Z"},
      {"UTC0", 500000000, "2021-03-04T05:06:07.5Z"},
      {"UTC0", 123456789, "2021-03-04T05:06:07.123456789Z"},
      {"UTC0", 1, "2021-03-04T05:06:07.000000001Z"},
      {"UTC0", 120000, "2021-03-04T05:06:07.00012Z"},
      {"XST-8", 500000000, "2021-03-04T13:06:07.5+08:00"},
      {"YST5:30", 0, "2021-03-03T23:36:07-05:30"},
      {"ZST-5:45", 0, "2021-03-04T10:51:07+05:45"},
  };
  for (const auto& c : cases) {
    ZoneGuard z(c.tz);
    EXPECT_EQ(FormatRFC3339Local(at(t, c.nanos)), c.want) << c.tz;
  }
}

TEST(FormatRFC3339Local, BeforeTheEpochAndFarAhead) {
  // A nanosecond clock spans 1678..2262, so the year limits of the format
  // (0..9999) cannot be reached from a file's time.
  ZoneGuard z("UTC0");
  EXPECT_EQ(FormatRFC3339Local(at(-1, 250000000)), "1969-12-31T23:59:59.25Z");
  EXPECT_EQ(FormatRFC3339Local(at(-5000000000LL)), "1811-07-23T15:06:40Z");
  EXPECT_EQ(FormatRFC3339Local(at(9000000000LL, 10)), "2255-03-14T16:00:00.00000001Z");
}

// File systems keep times a nanosecond clock cannot hold (ext4 runs to
// 2446); they are written as they are, and only a year past 9999 fails.
TEST(FormatRFC3339Local, TimesPastTheNanosecondClock) {
  ZoneGuard z("UTC0");
  EXPECT_EQ(FormatRFC3339Local(fileshdr::FileTime(13574606400LL, 5)), "2400-02-29T12:00:00.000000005Z");
  EXPECT_EQ(FormatRFC3339Local(fileshdr::FileTime(-12000000000LL, 0)), "1589-09-26T02:40:00Z");
  EXPECT_EQ(FormatRFC3339Local(fileshdr::FileTime(253402300799LL, 0)), "9999-12-31T23:59:59Z");
  EXPECT_THROW(FormatRFC3339Local(fileshdr::FileTime(253402300800LL, 0)), std::out_of_range);
  fs::FileInfo info;
  info.name = "far";
  info.mod_sec = 13574606400LL;
  info.mod_nsec = 500000000;
  EXPECT_EQ(boost::json::serialize(fileshdr::MetadataResp::From(info).ToJSON()),
            R"({"name":"far","size":0,"modTime":"2400-02-29T12:00:00.5Z","isDir":false})");
}

TEST(MetadataResp, JSONKeysInOrder) {
  ZoneGuard z("UTC0");
  fileshdr::ListResp empty;
  EXPECT_EQ(boost::json::serialize(empty.ToJSON()), R"({"metadatas":[]})");
  fileshdr::ListResp list;
  list.Metadatas.push_back({"B", 3, at(1614834367), false});
  list.Metadatas.push_back({"a", 4096, at(1614834367, 5), true});
  EXPECT_EQ(boost::json::serialize(list.ToJSON()),
            R"({"metadatas":[{"name":"B","size":3,"modTime":"2021-03-04T05:06:07Z","isDir":false},)"
            R"({"name":"a","size":4096,"modTime":"2021-03-04T05:06:07.000000005Z","isDir":true}]})");
}

// The listing writes its JSON text directly; it must be the very text the
// reply renderer makes of the record's tree, for every kind of name, size,
// time and zone.
TEST(ListResp, TextEqualsTheRenderedTree) {
  const std::string names[] = {
      "plain.txt", "with \"quotes\" and \\", "<script>&amp;</script>", "tab\there\nnewline\x01\x1f",
      "caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x98\x80", "bad \xff\xfe utf-8 \xc3", "",
      std::string("nul\0inside", 10),
  };
  const int64_t sizes[] = {0, 1, 4096, INT64_MAX};
  const fileshdr::FileTime times[] = {
      fileshdr::FileTime(1614834367, 0),          fileshdr::FileTime(1614834367, 500000000),
      fileshdr::FileTime(1614834367, 1),          fileshdr::FileTime(-1, 250000000),
      fileshdr::FileTime(13574606400LL, 123456789), fileshdr::FileTime(-62135596800LL, 0),  // year 1
      fileshdr::FileTime(253402300799LL - 86400, 999999999),
  };
  for (const char* tz : {"UTC0", "XST-8", "YST5:30", "ZST-5:45", "CET-1CEST,M3.5.0,M10.5.0/3"}) {
    ZoneGuard z(tz);
    fileshdr::ListResp list;
    EXPECT_EQ([&] { std::string s; list.AppendJSON(s); return s; }(), json::Marshal(list.ToJSON()));
    size_t k = 0;
    for (const auto& name : names) {
      for (int64_t size : sizes) {
        const auto& t = times[k++ % std::size(times)];
        fileshdr::MetadataResp m{name, size, t, k % 2 == 0};
        std::string one;
        m.AppendJSON(one);
        EXPECT_EQ(one, json::Marshal(m.ToJSON())) << tz << " " << name;
        list.Metadatas.push_back(m);
      }
    }
    std::string text = "kept:";
    list.AppendJSON(text);  // appends, keeping what the buffer held
    EXPECT_EQ(text, "kept:" + json::Marshal(list.ToJSON())) << tz;
  }
  // A year the format cannot write fails as the tree does.
  fileshdr::MetadataResp far{"far", 0, fileshdr::FileTime(253402300800LL, 0), false};
  std::string out;
  EXPECT_THROW(far.AppendJSON(out), std::out_of_range);
}
