// The reply's pieces that are plain functions: the Range reading, the
// download name and the ETag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/zip/serve_zip.h"
#include "src/zip/single_range.h"

namespace {

using zip::RangeAsk;

TEST(ParseSingleRange, Table) {
  struct Case {
    const char* value;
    RangeAsk::Kind kind;
    int64_t first, last;
  };
  const int64_t size = 1000;
  std::vector<Case> cases = {
      {"", RangeAsk::Whole, 0, 0},
      {"bytes=0-499", RangeAsk::One, 0, 499},
      {"bytes=500-", RangeAsk::One, 500, 999},
      {"BYTES = 500-", RangeAsk::Whole, 0, 0},  // no space before "="
      {"Bytes=500-", RangeAsk::One, 500, 999},
      {"bytes= 10 - 20 ", RangeAsk::One, 10, 20},
      {"bytes=-200", RangeAsk::One, 800, 999},
      {"bytes=-5000", RangeAsk::One, 0, 999},
      {"bytes=900-5000", RangeAsk::One, 900, 999},
      {"bytes=999-999", RangeAsk::One, 999, 999},
      {"bytes=1000-", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=5000-6000", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=-0", RangeAsk::Unsatisfiable, 0, 0},
      {"bytes=20-10", RangeAsk::Whole, 0, 0},
      {"bytes=0-1,5-6", RangeAsk::Whole, 0, 0},
      {"bytes=a-", RangeAsk::Whole, 0, 0},
      {"bytes=+1-2", RangeAsk::Whole, 0, 0},
      {"bytes=-", RangeAsk::Whole, 0, 0},
      {"items=0-1", RangeAsk::Whole, 0, 0},
      {"bytes=0-99999999999999999999", RangeAsk::Whole, 0, 0},
  };
  for (const Case& c : cases) {
    RangeAsk r = zip::ParseSingleRange(c.value, size);
    EXPECT_EQ(r.kind, c.kind) << c.value;
    if (c.kind == RangeAsk::One) {
      EXPECT_EQ(r.first, c.first) << c.value;
      EXPECT_EQ(r.last, c.last) << c.value;
    }
  }
}

TEST(AttachmentDisposition, AsciiFallbackAndUTF8Name) {
  EXPECT_EQ(zip::AttachmentDisposition("photos.zip"), "attachment; filename=\"photos.zip\"; filename*=UTF-8''photos.zip");
  EXPECT_EQ(zip::AttachmentDisposition("Übung 1.zip"),
            "attachment; filename=\"_bung 1.zip\"; filename*=UTF-8''%C3%9Cbung%201.zip");
  // Nothing that ends the quoted string or the header gets through.
  EXPECT_EQ(zip::AttachmentDisposition("a\"b\\c%d\r\ne;f.zip"),
            "attachment; filename=\"a_b_c_d__e;f.zip\"; filename*=UTF-8''a%22b%5Cc%25d%0D%0Ae%3Bf.zip");
}

TEST(ArchiveETag, ChangesWithWhatTheArchiveHolds) {
  zip::Entry e;
  e.name = "a.txt";
  e.fsPath = "files/a.txt";
  e.size = 5;
  e.modSec = 100;
  const std::string base = zip::ArchiveETag({e});
  EXPECT_EQ(base.front(), '"');
  EXPECT_EQ(base.back(), '"');
  EXPECT_EQ(zip::ArchiveETag({e}), base);
  std::vector<zip::Entry> variants(5, e);
  variants[0].size = 6;
  variants[1].modSec = 101;
  variants[2].modNsec = 1;
  variants[3].name = "b.txt";
  variants[4].isDir = true;
  for (const auto& v : variants) EXPECT_NE(zip::ArchiveETag({v}), base) << v.name;
  EXPECT_NE(zip::ArchiveETag({e, e}), base);
}

}  // namespace
