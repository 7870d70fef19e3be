// The file format at the byte level: initial pages, meta choice and errors,
// inline buckets and their boundary, key order on pages, the long free list,
// and the growth rule.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <chrono>
#include <thread>

#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"

using namespace kvdb;
using namespace testsupport;

namespace {

uint32_t osPage() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

struct RawFile {
  std::vector<uint8_t> b;
  uint32_t P;
  PageRef page(pgid_t id) const {
    const uint8_t* p = b.data() + id * P;
    return PageRef{p, (size_t{Load32(p + 12)} + 1) * P};
  }
  Meta meta(int i) const { return Meta::Decode(b.data() + size_t(i) * P + 16); }
  Meta current() const {
    Meta a = meta(0), c = meta(1);
    return c.txid > a.txid ? c : a;
  }
  // Leaves of a tree from left to right, independent of the engine.
  void leaves(pgid_t id, std::vector<pgid_t>* out) const {
    PageRef p = page(id);
    if (p.isLeaf()) {
      out->push_back(id);
      return;
    }
    for (size_t i = 0; i < p.count(); i++) leaves(p.branchChild(i), out);
  }
  // The value of a top-level bucket element, which must be in the root leaf.
  std::string topValue(std::string_view name, uint32_t* flags) const {
    PageRef p = page(current().root);
    EXPECT_TRUE(p.isLeaf());
    for (size_t i = 0; i < p.count(); i++)
      if (p.leafKey(i) == name) {
        *flags = p.leafFlags(i);
        return std::string(p.leafValue(i));
      }
    ADD_FAILURE() << "no top-level element " << name;
    return {};
  }
};

RawFile raw(const std::string& path, uint32_t P = 0) { return RawFile{ReadAll(path), P ? P : osPage()}; }

std::string hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; i++) {
    if (i) s += ' ';
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

Error put(DB& db, std::string_view bucket, std::string_view k, std::string_view v) {
  return db.Update([&](Tx& tx) {
    auto [b, err] = tx.CreateBucketIfNotExists(bucket);
    if (err) return err;
    return b->Put(k, v);
  });
}

}  // namespace

TEST(Format, InitialPagesAndFirstCommits) {
  if (osPage() != 4096) GTEST_SKIP() << "worked example is for 4096-byte pages";
  TempDir d;
  std::string f = d.File("x.db");
  {
    auto db = MustOpen(f);
    RawFile r = raw(f);
    ASSERT_EQ(r.b.size(), 4u * 4096);
    EXPECT_EQ(hex(r.b.data(), 16), "00 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(r.b.data() + 16, 64),
              "ed da 0c ed 02 00 00 00 00 10 00 00 00 00 00 00 "
              "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
              "02 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00 "
              "00 00 00 00 00 00 00 00 ee fd 89 46 11 6e 51 07");
    EXPECT_EQ(hex(r.b.data() + 4096, 16), "01 00 00 00 00 00 00 00 04 00 00 00 00 00 00 00");
    EXPECT_EQ(r.meta(1).txid, 1u);
    EXPECT_EQ(r.meta(1).checksum, 0x264c351a5179480fULL);
    EXPECT_EQ(hex(r.b.data() + 2 * 4096, 16), "02 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00");
    EXPECT_EQ(hex(r.b.data() + 3 * 4096, 16), "03 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
    // Everything else is zero.
    for (size_t pg = 0; pg < 4; pg++) {
      size_t used = pg < 2 ? 80 : 16;
      for (size_t i = used; i < 4096; i++) ASSERT_EQ(r.b[pg * 4096 + i], 0) << "page " << pg << " byte " << i;
    }

    // Commit 2 writes page 0 and grows the file to 32 KiB; commit 3 writes page 1.
    ASSERT_FALSE(put(*db, "b", "k", "v"));
    r = raw(f);
    EXPECT_EQ(r.b.size(), 32768u);
    EXPECT_EQ(r.meta(0).txid, 2u);
    EXPECT_EQ(r.meta(1).txid, 1u);
    EXPECT_EQ(r.meta(0).checksum, r.meta(0).Sum());
    ASSERT_FALSE(put(*db, "b", "k", "w"));
    r = raw(f);
    EXPECT_EQ(r.meta(0).txid, 2u);
    EXPECT_EQ(r.meta(1).txid, 3u);
    EXPECT_TRUE(CheckDB(*db).ok()) << Join(CheckDB(*db).problems);
  }
  // An empty existing file is initialised the same way.
  WriteAll(f, {});
  {
    auto db = MustOpen(f);
    EXPECT_EQ(ReadAll(f).size(), 4u * osPage());
  }
}

TEST(Format, RolesInlineBucketIsByteExact) {
  TempDir d;
  std::string f = d.File("x.db");
  auto db = MustOpen(f);
  ASSERT_FALSE(put(*db, "roles", "alice", "admin"));
  uint32_t flags = 0;
  std::string v = raw(f).topValue("roles", &flags);
  EXPECT_EQ(flags, 1u);
  ASSERT_EQ(v.size(), 58u);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(v.data()), 58),
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 02 00 01 00 00 00 00 00 "
            "00 00 00 00 10 00 00 00 05 00 00 00 05 00 00 00 "
            "61 6c 69 63 65 61 64 6d 69 6e");
  // A new empty bucket is the 32-byte form.
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("empty").second; }));
  v = raw(f).topValue("empty", &flags);
  EXPECT_EQ(hex(reinterpret_cast<const uint8_t*>(v.data()), v.size()),
            "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
            "00 00 00 00 00 00 00 00 02 00 00 00 00 00 00 00");
}

TEST(Format, KeysAreOrderedWithinAndAcrossPages) {
  TempDir d;
  std::string f = d.File("x.db");
  auto db = MustOpen(f);
  // Small: one inline image holds b, ab, a in that order.
  for (const char* k : {"b", "ab", "a"}) ASSERT_FALSE(put(*db, "small", k, "1"));
  uint32_t flags;
  std::string v = raw(f).topValue("small", &flags);
  PageRef img{reinterpret_cast<const uint8_t*>(v.data()) + 16, v.size() - 16};
  ASSERT_EQ(img.count(), 3);
  EXPECT_EQ(img.leafKey(0), "a");
  EXPECT_EQ(img.leafKey(1), "ab");
  EXPECT_EQ(img.leafKey(2), "b");
  // Large values force the keys onto several leaves.
  std::string big(1500, 'x');
  for (const char* k : {"b", "abc", "ab", "aaa", "aa", "a"}) ASSERT_FALSE(put(*db, "large", k, big));
  RawFile r = raw(f);
  v = r.topValue("large", &flags);
  pgid_t root = Load64(reinterpret_cast<const uint8_t*>(v.data()));
  ASSERT_NE(root, 0u);
  std::vector<pgid_t> leaves;
  r.leaves(root, &leaves);
  ASSERT_GE(leaves.size(), 2u);
  std::vector<std::string> keys;
  std::map<std::string, pgid_t> where;
  for (pgid_t l : leaves) {
    PageRef p = r.page(l);
    for (size_t i = 0; i < p.count(); i++) {
      keys.emplace_back(p.leafKey(i));
      where[keys.back()] = l;
    }
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "aa", "aaa", "ab", "abc", "b"}));
  EXPECT_NE(where["a"], where["b"]);
  auto rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  EXPECT_EQ(rep.keysPerBucket["large"], 6u);
}

TEST(Format, InlineBoundaryBothWays) {
  TempDir d;
  std::string f = d.File("x.db");
  auto db = MustOpen(f);
  const size_t P = db->PageSize();
  // 16 + (16 + 8 + v) == P/4 exactly: inline.
  const size_t v = P / 4 - 16 - 16 - 8;
  ASSERT_FALSE(put(*db, "edge", "key00000", std::string(v, 'v')));
  uint32_t flags;
  std::string val = raw(f).topValue("edge", &flags);
  EXPECT_EQ(val.size(), 16 + P / 4);
  EXPECT_EQ(Load64(reinterpret_cast<const uint8_t*>(val.data())), 0u);
  // One byte more: paged.
  ASSERT_FALSE(put(*db, "edge", "key00000", std::string(v + 1, 'v')));
  val = raw(f).topValue("edge", &flags);
  EXPECT_EQ(val.size(), 16u);
  EXPECT_NE(Load64(reinterpret_cast<const uint8_t*>(val.data())), 0u);
  // Untouched in a transaction: keeps its form.
  ASSERT_FALSE(put(*db, "other", "k", "v"));
  EXPECT_EQ(raw(f).topValue("edge", &flags).size(), 16u);
  // Shrinks back at its next change, and its page is released.
  ASSERT_FALSE(put(*db, "edge", "key00000", std::string(v, 'w')));
  val = raw(f).topValue("edge", &flags);
  EXPECT_EQ(val.size(), 16 + P / 4);
  auto rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  std::string_view got;
  ASSERT_FALSE(db->View([&](Tx& tx) {
    EXPECT_TRUE(tx.GetBucket("edge")->Get("key00000", &got));
    EXPECT_EQ(got, std::string(v, 'w'));
    return Error();
  }));
}

TEST(Format, LongFreeListIsReadAndWritten) {
  // A hand-built file whose free list has 70000 ids (sparse file).
  const uint32_t P = osPage();
  const uint64_t N = 70000;
  const uint64_t flPages = (16 + 8 + 8 * N) / P + 1;
  const pgid_t rootPg = 2 + flPages;
  const pgid_t firstFree = rootPg + 1;
  const pgid_t hwm = firstFree + N;
  TempDir d;
  std::string f = d.File("x.db");
  {
    std::vector<uint8_t> head((rootPg + 1) * P, 0);
    for (int i = 0; i < 2; i++) {
      WritePageHeader(head.data() + i * P, pgid_t(i), kMetaPage, 0, 0);
      Meta m;
      m.pageSize = P;
      m.root = rootPg;
      m.freelist = 2;
      m.hwm = hwm;
      m.txid = txid_t(i);
      m.Encode(head.data() + i * P + 16);
    }
    uint8_t* fl = head.data() + 2 * P;
    WritePageHeader(fl, 2, kFreelistPage, 0xFFFF, static_cast<uint32_t>(flPages - 1));
    Store64(fl + 16, N);
    for (uint64_t i = 0; i < N; i++) Store64(fl + 24 + 8 * i, firstFree + i);
    WritePageHeader(head.data() + rootPg * P, rootPg, kLeafPage, 0, 0);
    WriteAll(f, head);
    ASSERT_EQ(truncate(f.c_str(), static_cast<off_t>(hwm * P)), 0);
  }
  size_t total;
  {
    auto db = MustOpen(f);
    EXPECT_EQ(db->GetStats().freePages, N);
    auto rep = CheckDB(*db);
    EXPECT_TRUE(rep.ok()) << Join(rep.problems);
    ASSERT_FALSE(put(*db, "b", "k", "v"));
    // The lowest free pages were reused: no growth.
    EXPECT_EQ(db->GetStats().hwm, hwm);
    total = db->GetStats().freePages + db->GetStats().pendingPages;
    rep = CheckDB(*db);
    EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  }
  // The engine wrote it back in the long form, and it reads back whole.
  int fd = open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::vector<uint8_t> m(80);
  ASSERT_EQ(pread(fd, m.data(), 80, 0), 80);
  Meta cur = Meta::Decode(m.data() + 16);
  EXPECT_EQ(cur.txid, 2u);
  std::vector<uint8_t> fl((flPages + 1) * P);
  ASSERT_GT(pread(fd, fl.data(), fl.size(), static_cast<off_t>(cur.freelist * P)), 0);
  close(fd);
  EXPECT_EQ(Load16(fl.data() + 8), kFreelistPage);
  EXPECT_EQ(Load16(fl.data() + 10), 0xFFFF);
  EXPECT_EQ(Load64(fl.data() + 16), total);
  for (uint64_t i = 1; i < total && i * 8 + 24 < fl.size(); i++)
    ASSERT_LT(Load64(fl.data() + 16 + 8 * i), Load64(fl.data() + 24 + 8 * i));
  auto db = MustOpen(f);
  EXPECT_EQ(db->GetStats().freePages, total);
}

TEST(Format, OpenErrorsAndMetaChoice) {
  TempDir d;
  std::string f = d.File("x.db");
  const uint32_t P = osPage();
  { auto db = MustOpen(f); ASSERT_FALSE(put(*db, "b", "k", "v2")); }  // page 0: txid 2
  std::vector<uint8_t> good = ReadAll(f);

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* err;  // nullptr: opens
    const char* value;
  };
  auto both = [&](size_t off, uint8_t x) {
    return [=](std::vector<uint8_t>& b) {
      b[16 + off] ^= x;
      b[P + 16 + off] ^= x;
    };
  };
  // Page 1 (txid 1) given another txid, with a matching checksum.
  auto retx = [&](txid_t t) {
    return [=](std::vector<uint8_t>& b) {
      Meta m = Meta::Decode(&b[P + 16]);
      m.txid = t;
      m.Encode(&b[P + 16]);
    };
  };
  std::vector<Case> cases = {
      {"page 0 magic, page 1 fine", [](auto& b) { b[16] ^= 1; }, nullptr, nullptr},
      {"page 0 checksum, page 1 fine", [](auto& b) { b[16 + 56] ^= 1; }, nullptr, nullptr},
      {"both magic", both(0, 1), "invalid database", nullptr},
      {"both version", both(4, 1), "version mismatch", nullptr},
      {"both checksum", both(56, 1), "checksum error", nullptr},
      {"page 0 version, page 1 magic",
       [&](auto& b) {
         b[16 + 4] ^= 1;
         b[P + 16] ^= 1;
       },
       "version mismatch", nullptr},
      {"page 0 checksum zero", [](auto& b) { std::memset(&b[16 + 56], 0, 8); }, nullptr, "v2"},
      {"equal txids: page 0 wins", retx(2), nullptr, "v2"},
      {"page 1 newer", retx(3), nullptr, nullptr},
      {"truncated to 5000 bytes", [](auto& b) { b.resize(5000); }, "file size too small", nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> b = good;
    c.damage(b);
    WriteAll(f, b);
    auto [db, err] = DB::Open(f);
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_OK(err);
    std::string got;
    ASSERT_FALSE(db->View([&](Tx& tx) {
      std::string_view v;
      if (tx.GetBucket("b") && tx.GetBucket("b")->Get("k", &v)) got = v;
      return Error();
    }));
    // Page 1 (txid 1) predates the bucket; page 0 (txid 2) holds v2.
    EXPECT_EQ(got, c.value ? c.value : "");
  }
}

TEST(Format, LockTimeout) {
  TempDir d;
  std::string f = d.File("x.db");
  auto db = MustOpen(f);
  auto t0 = std::chrono::steady_clock::now();
  auto [db2, err] = DB::Open(f);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(err.Message(), "timeout");
  EXPECT_GE(ms, 950);
  EXPECT_LT(ms, 3000);
  ASSERT_OK(db->Close());
  auto [db3, err3] = DB::Open(f);
  EXPECT_OK(err3);
  db3.reset();
  // A lock let go within the second is taken at one of the next attempts.
  int holder = open(f.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(holder);
  });
  t0 = std::chrono::steady_clock::now();
  auto [db4, err4] = DB::Open(f);
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  release.join();
  EXPECT_OK(err4);
  EXPECT_GE(ms, 250);
  EXPECT_LT(ms, 900) << "the lock is tried again every 50 ms, not only at the end";
}

TEST(Format, GrowthRule) {
  TempDir d;
  std::string f = d.File("x.db");
  auto db = MustOpen(f);
  const uint64_t P = db->PageSize();
  std::string v(60000, 'g');
  uint64_t lastSize = 0;
  bool crossed = false;
  for (int i = 0; i < 600 && !crossed; i++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucketIfNotExists("g");
      if (err) return err;
      for (int j = 0; j < 10; j++)
        if (Error e = b->Put("k" + std::to_string(i * 10 + j), v)) return e;
      return Error();
    }));
    Stats s = db->GetStats();
    EXPECT_GE(s.fileSize, (s.hwm + 1) * P);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), s.fileSize);
    if (s.fileSize != lastSize) {
      if (s.mapSize < (16u << 20)) {
        EXPECT_EQ(s.fileSize, s.mapSize) << "below 16 MiB the file follows the mapping";
        EXPECT_EQ(s.mapSize & (s.mapSize - 1), 0u);
      } else {
        EXPECT_EQ(s.fileSize, (s.hwm + 1) * P + (16u << 20));
        crossed = true;
      }
      lastSize = s.fileSize;
    }
  }
  EXPECT_TRUE(crossed);
  EXPECT_TRUE(CheckDB(*db).ok());
}

TEST(Format, MappingSizes) {
  constexpr uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, max = (uint64_t{1} << 48) - 1;
  struct Case {
    uint64_t atLeast;
    uint32_t P;
    uint64_t want;  // 0: "mmap too large"
  };
  const std::vector<Case> cases = {
      {0, 4096, 32 * KiB},          {16 * KiB, 4096, 32 * KiB},       {32 * KiB, 4096, 32 * KiB},
      {32 * KiB + 1, 4096, 64 * KiB}, {16 * MiB + 1, 4096, 32 * MiB},  {GiB, 4096, GiB},
      {GiB + 1, 4096, 2 * GiB},     {5 * GiB - 7, 65536, 5 * GiB},    {max + 1, 4096, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.atLeast) + " bytes, P " + std::to_string(c.P));
    auto [size, err] = MmapSize(c.atLeast, c.P);
    if (c.want == 0) {
      EXPECT_EQ(err.Message(), "mmap too large");
    } else {
      EXPECT_OK(err);
      EXPECT_EQ(size, c.want);
    }
  }
}

TEST(Format, FreeListFormAtItsBoundary) {
  struct Case {
    size_t n;
    bool longForm;
  };
  for (const Case& c : {Case{65534, false}, Case{65535, true}}) {
    SCOPED_TRACE(c.n);
    Freelist fl;
    fl.Free(1, 10, c.n);
    const size_t size = 16 + 8 * c.n + (c.longForm ? 8 : 0);
    ASSERT_EQ(fl.Size(), size);
    std::vector<uint8_t> img(size, 0);
    fl.Write(img.data());
    EXPECT_EQ(Load16(img.data() + 8), kFreelistPage);
    const size_t first = c.longForm ? 24 : 16;
    EXPECT_EQ(Load16(img.data() + 10), c.longForm ? 0xFFFF : c.n);
    if (c.longForm) {
      EXPECT_EQ(Load64(img.data() + 16), c.n);
    }
    EXPECT_EQ(Load64(img.data() + first), 10u);
    EXPECT_EQ(Load64(img.data() + size - 8), 10 + c.n - 1);
    Freelist back;
    ASSERT_FALSE(back.Read(PageRef{img.data(), size}, 10 + c.n));
    EXPECT_EQ(back.All(), fl.All());
  }
}
