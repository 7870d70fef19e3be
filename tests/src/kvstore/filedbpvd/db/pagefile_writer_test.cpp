// Files the independent writer made, opened in the engine: they read right
// and stay right after the engine has written to them, free pages are
// reused first fit, the engine's checker agrees with the writer, and
// faulty metas are refused at open.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "src/kvstore/filedbpvd/db/db.h"
#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"
#include "tests/support/pagefile/engine_helpers.h"
#include "tests/support/pagefile/expect.h"
#include "tests/support/pagefile/reader.h"
#include "tests/support/pagefile/writer.h"

namespace {

namespace pagefile = testsupport::pagefile;
using errors::Error;
using pagefile::Content;
using pagefile::EngineContent;
using pagefile::Entries;
using pagefile::ExpectClean;
using pagefile::FileSize;
using pagefile::LeafBytes;
using pagefile::RandomValue;
using pagefile::ReadPath;
using pagefile::ReadResult;
using testsupport::MustOpen;
using testsupport::TempDir;

// ---- files written by the independent writer -------------------------------

struct Written {
  const char* name;
  Content content;
  pagefile::WriteOptions opts;
};

Content sampleContent(unsigned seed, int buckets, int keys, size_t maxValue) {
  std::mt19937 g(seed);
  Content c;
  for (int b = 0; b < buckets; b++) {
    auto& e = c["bk" + std::to_string(b)];
    for (int k = 0; k < keys; k++) e["key" + std::to_string(g() % 100000)] = std::string(g() % (maxValue + 1), 'm');
  }
  return c;
}

TEST(WriterFiles, OpenInTheEngineAndStayReadable) {
  pagefile::WriteOptions branches;
  branches.leafFill = 800;
  branches.branchFanout = 3;
  pagefile::WriteOptions longFree;
  longFree.freePages = 66000;
  pagefile::WriteOptions p8k;
  p8k.pageSize = 8192;
  p8k.freePages = 7;
  pagefile::WriteOptions p16k;
  p16k.pageSize = 16384;
  p16k.trailingFreePages = 3;
  pagefile::WriteOptions p2k;
  p2k.pageSize = 2048;
  p2k.freePages = 2;
  pagefile::WriteOptions p1k;
  p1k.pageSize = 1024;
  pagefile::WriteOptions zeroSum;
  zeroSum.zeroChecksum = true;
  zeroSum.txid = 9;
  pagefile::WriteOptions padded;
  padded.fileSize = 1 << 20;
  pagefile::WriteOptions odd;
  odd.trailingFreePages = 1;
  odd.fileSize = pagefile::Write(sampleContent(7, 2, 40, 40), odd).size() + 1000;
  pagefile::WriteOptions oneEach;
  oneEach.leafFill = 1;
  std::vector<Written> cases = {
      {"empty", {}, {}},
      {"inline bucket", {{"roles", {{"alice", "admin"}}}, {"users", {}}}, {}},
      {"paged bucket with branch levels", sampleContent(1, 2, 400, 40), branches},
      {"a ab b one a leaf",
       {{"k", {{"a", std::string(600, '1')}, {"ab", std::string(600, '2')}, {"b", std::string(600, '3')}}}},
       oneEach},
      {"overflow values", {{"o", {{"big", std::string(50000, 'o')}, {"small", "s"}}}}, {}},
      {"long free list", sampleContent(2, 3, 30, 30), longFree},
      {"8 KiB pages", sampleContent(3, 3, 300, 100), p8k},
      {"16 KiB pages", sampleContent(4, 3, 300, 100), p16k},
      {"2 KiB pages", sampleContent(8, 3, 200, 100), p2k},
      {"1 KiB pages", sampleContent(9, 2, 100, 100), p1k},
      {"checksums 0", sampleContent(5, 2, 50, 50), zeroSum},
      {"file longer than its pages", sampleContent(6, 1, 50, 50), padded},
      {"file length not a page multiple", sampleContent(7, 2, 40, 40), odd},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("w.db");
    std::string bytes = pagefile::Write(c.content, c.opts);
    ASSERT_TRUE(pagefile::SaveSparse(path, bytes, c.opts.pageSize));
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->PageSize(), c.opts.pageSize);
    ASSERT_EQ(EngineContent(*db), c.content);
    // The engine reads keys through its own descent, not only by walking.
    ASSERT_FALSE(db->View([&](kvdb::Tx& tx) -> Error {
      for (auto& [name, es] : c.content) {
        kvdb::Bucket* b = tx.GetBucket(name);
        if (!b) return Error::New("no bucket " + name);
        for (auto& [k, v] : es) {
          std::string_view got;
          if (!b->Get(k, &got) || got != v) return Error::New("key " + k + " of " + name + " reads wrong");
        }
        std::string_view none;
        if (b->Get("zz-absent", &none)) return Error::New("absent key found");
      }
      return Error();
    }));
    uint64_t hwm = pagefile::ReadBytes(bytes).meta.hwm;

    Content model = c.content;
    std::mt19937 g(77);
    for (int commit = 0; commit < 12; commit++) {
      ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
        for (int o = 0; o < 20; o++) {
          std::string name = "bk" + std::to_string(g() % 4);
          if (commit == 11 && o == 0 && model.count("k")) {
            if (Error e = tx.DeleteBucket("k")) return e;
            model.erase("k");
          }
          auto [b, err] = tx.CreateBucketIfNotExists(name);
          if (err) return err;
          auto& es = model[name];
          if (!es.empty() && g() % 2) {
            auto it = es.begin();
            std::advance(it, g() % es.size());
            if (Error e = b->Delete(it->first)) return e;
            es.erase(it);
          } else {
            std::string k = "new" + std::to_string(g() % 1000), v = RandomValue(g);
            if (Error e = b->Put(k, v)) return e;
            es[k] = v;
          }
        }
        return Error();
      }));
      ReadResult r = ReadPath(path);
      std::string where = "after engine commit " + std::to_string(commit) + ": ";
      // The engine sizes a long free list before it takes the list's own
      // pages out of it, which may leave its run one page longer than the
      // list needs; readers follow the overflow field, so that is harmless.
      // The writer's checksum-0 meta stays in the page the engine has not
      // written yet; the engine's own metas carry checksums.
      ExpectClean(r, {"would fit inline", "free-list run one page longer", "checksum is 0"}, where);
      EXPECT_NE(r.meta.checksum, 0u) << where;
      ASSERT_EQ(r.content, model) << where;
      EXPECT_EQ(r.pageSize, c.opts.pageSize);
      EXPECT_EQ(r.meta.txid, c.opts.txid + 1 + commit) << where;
      EXPECT_EQ(r.metaPage, static_cast<int>(r.meta.txid % 2)) << where;
      if (c.opts.freePages >= 1000) {
        EXPECT_EQ(r.meta.hwm, hwm) << where << "free pages were there to reuse";
      }
    }
    db.reset();
    db = MustOpen(path);
    EXPECT_EQ(EngineContent(*db), model);
  }
}

// With free pages at the front, a commit takes the lowest ones: the new root
// leaf first, then the new free-list page.
TEST(WriterFiles, FirstFitReuse) {
  TempDir dir;
  std::string path = dir.File("ff.db");
  pagefile::WriteOptions o;
  o.freePages = 10;  // pages 2..11
  ASSERT_TRUE(pagefile::SaveSparse(path, pagefile::Write({{"roles", {}}}, o), 4096));
  ReadResult before = ReadPath(path);
  ExpectClean(before);
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.GetBucket("roles")->Put("alice", "admin"); }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.meta.root, 2u);
  EXPECT_EQ(r.meta.freelist, 3u);
  EXPECT_EQ(r.meta.hwm, before.meta.hwm);
  std::set<uint64_t> expectFree;
  for (uint64_t id = 4; id < 12; id++) expectFree.insert(id);
  expectFree.insert(before.meta.root);
  expectFree.insert(before.meta.freelist);
  EXPECT_EQ(r.freePages, expectFree);
}

// A run of three pages skips a free run of two that is too short, and takes
// the lowest run that fits before the high-water mark moves.
TEST(WriterFiles, FirstFitSkipsShortRuns) {
  TempDir dir;
  std::string path = dir.File("ff3.db");
  pagefile::WriteOptions o;
  o.freePages = 2;          // pages 2 and 3
  o.trailingFreePages = 5;  // the last five pages
  ASSERT_TRUE(pagefile::SaveSparse(path, pagefile::Write({{"big", {{"k", std::string(2000, 'k')}}}}, o), 4096));
  ReadResult before = ReadPath(path);
  ExpectClean(before);
  ASSERT_FALSE(before.buckets["big"].isInline);
  uint64_t trailing = before.meta.hwm - 5;
  auto db = MustOpen(path);
  // The bucket's leaf grows to 16 + 2017 + 9018 bytes: three pages.
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.GetBucket("big")->Put("k2", std::string(9000, 'x')); }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.meta.hwm, before.meta.hwm);
  EXPECT_EQ(r.buckets["big"].root, trailing) << "the three-page leaf takes the lowest run that fits";
  EXPECT_EQ(r.meta.root, 2u);
  EXPECT_EQ(r.meta.freelist, 3u);
  EXPECT_EQ(r.content["big"].size(), 2u);
}

// The engine's checker accepts the writer's files with their key counts, and
// refuses one in which a tree page is marked as a free-list page.
TEST(WriterFiles, EngineCheckerAgrees) {
  auto run = [](const std::string& file, std::string* out) {
    std::string cmd = std::string(KVDB_CHECK_BIN) + " '" + file + "' 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = ::pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  Content c = sampleContent(11, 3, 300, 50);
  c["roles"] = {{"admin", "admin"}};
  pagefile::WriteOptions o;
  o.leafFill = 700;
  o.branchFanout = 3;
  o.freePages = 4;
  std::string bytes = pagefile::Write(c, o);
  TempDir dir;
  std::string good = dir.File("good.db"), bad = dir.File("bad.db");
  ASSERT_TRUE(pagefile::SaveSparse(good, bytes, 4096));
  std::string out;
  EXPECT_EQ(run(good, &out), 0) << out;
  for (auto& [name, es] : c)
    EXPECT_NE(out.find(name + "\t" + std::to_string(es.size()) + "\n"), std::string::npos) << name << "\n" << out;
  ReadResult r = pagefile::ReadBytes(bytes);
  uint64_t victim = 0;
  for (auto& [n, info] : r.buckets)
    if (!info.isInline) victim = info.root;
  ASSERT_NE(victim, 0u);
  bytes[victim * 4096 + 8] = 0x10;
  ASSERT_TRUE(pagefile::SaveSparse(bad, bytes, 4096));
  out.clear();
  EXPECT_NE(run(bad, &out), 0) << out;
  EXPECT_NE(out.find("neither branch nor leaf"), std::string::npos) << out;
}

TEST(WriterFiles, MetaFaultsAtOpen) {
  Content c{{"roles", {{"admin", "admin"}}}};
  pagefile::WriteOptions o;
  o.txid = 2;  // current in page 0, txid 1 in page 1, same tree
  std::string good = pagefile::Write(c, o);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* error;  // "" when it must open
  };
  std::vector<Case> cases = {
      {"page 0 checksum off, page 1 valid", [](std::string& f) { f[16 + 50] ^= 1; }, ""},
      {"page 0 magic off, page 1 valid", [](std::string& f) { f[16] ^= 1; }, ""},
      {"both magic off", [](std::string& f) { f[16] ^= 1; f[4096 + 16] ^= 1; }, "invalid database"},
      {"both version 3", [](std::string& f) { f[20] = 3; f[4096 + 20] = 3; }, "version mismatch"},
      {"both checksum off", [](std::string& f) { f[16 + 50] ^= 1; f[4096 + 16 + 50] ^= 1; }, "checksum error"},
      {"5000 bytes", [](std::string& f) { f.resize(5000); }, "file size too small"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    std::string path = dir.File("m.db");
    std::string f = good;
    k.damage(f);
    ASSERT_TRUE(pagefile::SaveSparse(path, f, 4096));
    auto [db, err] = kvdb::DB::Open(path);
    if (*k.error) {
      EXPECT_TRUE(err);
      EXPECT_NE(err.Message().find(k.error), std::string::npos) << err.Message();
      continue;
    }
    ASSERT_OK(err);
    EXPECT_EQ(EngineContent(*db), c);
    ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.GetBucket("roles")->Put("bob", "user"); }));
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    EXPECT_EQ(r.meta.txid, 2u) << "the commit after page 1's state (txid 1)";
    EXPECT_EQ(r.metaPage, 0);
    EXPECT_EQ(r.content["roles"]["bob"], "user");
  }
}

}  // namespace
