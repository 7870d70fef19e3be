// The independent reader and writer against the fixed bytes of the format
// and against each other; and the reader's own fault finding.
#include <cstring>
#include <functional>
#include <random>

#include "tests/support/pagefile/expect.h"
#include "tests/support/pagefile/reader.h"
#include "tests/support/pagefile/writer.h"

namespace {

using namespace testsupport::pagefile;

uint64_t le64(const std::string& s, size_t off) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[off + i]);
  return v;
}

TEST(FixedBytes, InitialPagesAndTheirChecksums) {
  std::string f = InitialFile(4096);
  ASSERT_EQ(f.size(), 4u * 4096);
  const unsigned char head[16] = {0xed, 0xda, 0x0c, 0xed, 2, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(f.data() + 16, head, 16), 0);
  EXPECT_EQ(le64(f, 16 + 56), 0x07516e114689fdeeull);
  EXPECT_EQ(le64(f, 4096 + 16 + 56), 0x264c351a5179480full);
  const unsigned char sum0[8] = {0xee, 0xfd, 0x89, 0x46, 0x11, 0x6e, 0x51, 0x07};
  EXPECT_EQ(std::memcmp(f.data() + 72, sum0, 8), 0);

  ReadResult r = ReadBytes(f);
  ExpectClean(r);
  EXPECT_EQ(r.metaPage, 1);
  EXPECT_EQ(r.meta.txid, 1u);
  EXPECT_TRUE(r.content.empty());
  EXPECT_EQ(r.reachable, (std::set<uint64_t>{0, 1, 2, 3}));
  EXPECT_TRUE(r.freePages.empty());
}

TEST(FixedBytes, InlineRolesBucket) {
  std::string v = InlineBucketValue({{"alice", "admin"}});
  const unsigned char want[58] = {0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0,
                                  2, 0, 1, 0, 0, 0, 0, 0,  0, 0, 0, 0, 16, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0,
                                  'a', 'l', 'i', 'c', 'e', 'a', 'd', 'm', 'i', 'n'};
  ASSERT_EQ(v.size(), 58u);
  EXPECT_EQ(std::memcmp(v.data(), want, 58), 0);
  EXPECT_EQ(InlineBucketValue({}).size(), 32u);
}

Content randomContent(unsigned seed, int buckets, int keys, size_t maxValue) {
  std::mt19937 g(seed);
  Content c;
  for (int b = 0; b < buckets; b++) {
    auto& e = c["bucket" + std::to_string(b)];
    int n = static_cast<int>(g() % (keys + 1));
    for (int k = 0; k < n; k++) {
      std::string key(1 + g() % 20, '\0');
      for (auto& ch : key) ch = static_cast<char>(g());
      e[key] = std::string(g() % (maxValue + 1), static_cast<char>('a' + g() % 26));
    }
  }
  return c;
}

struct RoundTrip {
  const char* name;
  Content content;
  WriteOptions opts;
};

TEST(WriterReader, RoundTrips) {
  Entries abb{{"a", "1"}, {"ab", "2"}, {"b", "3"}};
  WriteOptions tinyLeaves;
  tinyLeaves.leafFill = 40;  // one entry a leaf
  tinyLeaves.branchFanout = 2;
  WriteOptions small;
  small.leafFill = 600;
  small.branchFanout = 3;
  WriteOptions longFree;
  longFree.freePages = 70000;
  WriteOptions p8k;
  p8k.pageSize = 8192;
  p8k.freePages = 3;
  p8k.trailingFreePages = 2;
  WriteOptions p2k;
  p2k.pageSize = 2048;
  WriteOptions zeroSum;
  zeroSum.zeroChecksum = true;
  zeroSum.txid = 6;
  std::vector<RoundTrip> cases = {
      {"empty", {}, {}},
      {"one inline bucket", {{"roles", {{"alice", "admin"}}}}, {}},
      {"a ab b in one page", {{"k", abb}, {"pad", {{"x", std::string(2000, 'x')}}}}, {}},
      {"a ab b across pages",
       {{"k", {{"a", std::string(400, '1')}, {"ab", std::string(400, '2')}, {"b", std::string(400, '3')}}}},
       tinyLeaves},
      {"paged with branches", randomContent(1, 3, 300, 60), small},
      {"overflow values", {{"big", {{"v", std::string(20000, 'v')}, {"w", std::string(4097, 'w')}}}}, {}},
      {"long free list", randomContent(2, 2, 50, 100), longFree},
      {"8 KiB pages", randomContent(3, 4, 200, 200), p8k},
      {"2 KiB pages", randomContent(4, 4, 100, 3000), p2k},
      {"zero checksums", randomContent(5, 2, 20, 20), zeroSum},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = Write(c.content, c.opts);
    ReadResult r = ReadBytes(f);
    ExpectClean(r, {"checksum is 0"});
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.freelistCount, c.opts.freePages + c.opts.trailingFreePages);
    EXPECT_EQ(r.longFreelist, r.freelistCount >= 0xFFFF);
    EXPECT_EQ(r.pageSize, c.opts.pageSize);
    if (std::string(c.name) == "paged with branches") {
      EXPECT_GE(r.maxDepth, 2u);
    }
    if (std::string(c.name) == "a ab b across pages") {
      EXPECT_EQ(r.leafPages, 4u);  // three of "k", one of the top level
    }
    EXPECT_EQ(r.meta.txid, c.opts.txid);
    EXPECT_EQ(r.metaPage, static_cast<int>(c.opts.txid % 2));
    for (auto& [name, entries] : c.content) {
      size_t bytes = 16;
      for (auto& [k, v] : entries) bytes += 16 + k.size() + v.size();
      EXPECT_EQ(r.buckets[name].isInline, bytes <= c.opts.pageSize / 4) << name;
    }
  }
}

TEST(WriterReader, InlineLimitIsAQuarterPage) {
  // 16 + (16 + 1 + v) == 1024 at v == 991.
  for (size_t v : {990u, 991u, 992u}) {
    Content c{{"b", {{"k", std::string(v, 'q')}}}};
    ReadResult r = ReadBytes(Write(c));
    ExpectClean(r);
    EXPECT_EQ(r.buckets["b"].isInline, v <= 991) << v;
    EXPECT_EQ(r.content, c);
  }
}

// The reader must not be a yes-man: each damage below is found.
TEST(Reader, FindsDamage) {
  Content c = randomContent(7, 2, 200, 50);
  WriteOptions o;
  o.leafFill = 700;
  o.freePages = 4;
  std::string good = Write(c, o);
  ReadResult base = ReadBytes(good);
  ExpectClean(base);
  uint64_t root = base.meta.root;
  uint64_t pagedRoot = 0;
  for (auto& [n, info] : base.buckets)
    if (!info.isInline) pagedRoot = info.root;
  ASSERT_NE(pagedRoot, 0u);

  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    bool fatal;
    const char* expect;
  };
  std::vector<Damage> cases = {
      {"bad magic in both", [](std::string& f) { f[16] = 0; f[4096 + 16] = 0; }, true, "invalid database"},
      {"version 3 in page 0, page 1 bad magic", [](std::string& f) { f[20] = 3; f[4096 + 16] = 0; }, true,
       "version mismatch"},
      {"checksum off in both", [](std::string& f) { f[16 + 40] ^= 1; f[4096 + 16 + 40] ^= 1; }, true,
       "checksum error"},
      {"page in a tree marked free list", [&](std::string& f) { f[pagedRoot * 4096 + 8] = 0x10; }, false,
       "neither branch nor leaf"},
      {"free page listed twice", [&](std::string& f) { f[base.meta.freelist * 4096 + 16 + 8] = f[base.meta.freelist * 4096 + 16]; },
       false, "not above"},
      {"leaf key order broken", [&](std::string& f) {
         // The first key byte of the top-level root leaf.
         size_t pos = root * 4096 + 16 + 4;
         uint32_t p;
         std::memcpy(&p, f.data() + pos, 4);
         f[root * 4096 + 16 + p] = '\x7f';
       }, false, "not above the previous"},
      {"stray byte after data", [&](std::string& f) { f[root * 4096 + 4000] = 1; }, false, "unused byte"},
      {"freelist misses a page", [&](std::string& f) { f[base.meta.freelist * 4096 + 10] = 3; }, false,
       "neither reachable nor free"},
      {"short file", [](std::string& f) { f.resize(5000); }, true, "file size too small"},
  };
  for (auto& d : cases) {
    SCOPED_TRACE(d.name);
    std::string f = good;
    d.apply(f);
    ReadResult r = ReadBytes(f);
    if (d.fatal) {
      EXPECT_EQ(r.fatal, d.expect);
    } else {
      EXPECT_TRUE(r.fatal.empty()) << r.fatal;
      EXPECT_NE(r.Report().find(d.expect), std::string::npos) << r.Report();
    }
  }

  // One damaged meta is survived by the other (the reader falls back).
  std::string f = good;
  f[4096 + 16 + 40] ^= 1;  // the current meta (txid 1)
  ReadResult r = ReadBytes(f);
  EXPECT_TRUE(r.fatal.empty());
  EXPECT_EQ(r.metaPage, 0);
  EXPECT_EQ(r.meta.txid, 0u);
  EXPECT_EQ(r.content, c);
}

}  // namespace
