// Files the engine writes, read by the independent reader: random commit
// histories read back exactly, the fresh file, the inline limit both ways,
// pages an open reader still reaches, the long free list and node sizes
// around page multiples. (Tree shapes: pagefile_engine_shapes_test.cpp;
// files the independent writer made: pagefile_writer_test.cpp.)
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

// ---- files written by the engine ------------------------------------------

class EngineFiles : public ::testing::TestWithParam<unsigned> {};

TEST_P(EngineFiles, RandomCommitsReadBackExactly) {
  TempDir dir;
  std::string path = dir.File("e.db");
  auto db = MustOpen(path);
  ASSERT_TRUE(db);
  std::mt19937 g(GetParam());
  Content model;
  std::map<std::string, bool> form;  // inline or not, as of each bucket's last change
  const std::vector<std::string> names = {"a", "ab", "b", "big", "users", "uploads/x", "roles", "z"};
  auto keyFor = [&](int i) {
    static const char* pre[] = {"a", "ab", "b", "k", "key/", "\x01", "\xff"};
    return std::string(pre[i % 7]) + std::to_string(i / 7);
  };
  uint64_t lastTx = 0, lastHwm = 0, lastSize = 0;
  pagefile::MetaRec prevMeta;
  {
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    lastTx = r.meta.txid;
    prevMeta = r.meta;
    lastHwm = r.meta.hwm;
    lastSize = r.fileSize;
  }
  int crossedUp = 0, crossedDown = 0;
  for (int commit = 0; commit < 250; commit++) {
    std::set<std::string> changed;
    Content next = model;
    Error e = db->Update([&](kvdb::Tx& tx) -> Error {
      int ops = 1 + g() % 8;
      for (int o = 0; o < ops; o++) {
        const std::string& name = names[g() % names.size()];
        unsigned what = g() % 100;
        if (what < 6) {
          if (next.count(name)) {
            if (Error err = tx.DeleteBucket(name)) return err;
            next.erase(name);
            changed.erase(name);
          }
          continue;
        }
        auto [b, err] = tx.CreateBucketIfNotExists(name);
        if (err) return err;
        if (!next.count(name)) changed.insert(name);
        auto& es = next[name];
        if (name == "big" && what < 30) {
          // Bulk changes make branch pages and then shrink them again.
          bool grow = es.size() < 600 || g() % 3 == 0;
          for (int k = 0; k < 150; k++) {
            std::string key = "big" + std::to_string(g() % 2000);
            if (grow) {
              std::string v(g() % 60, 'v');
              if (Error pe = b->Put(key, v)) return pe;
              es[key] = v;
            } else if (es.count(key)) {
              if (Error de = b->Delete(key)) return de;
              es.erase(key);
            }
          }
          changed.insert(name);
          continue;
        }
        std::string key = keyFor(static_cast<int>(g() % 40));
        if (g() % 50 == 0) key += std::string(g() % 32000, '~');  // long keys, also in branch pages
        if (what < 60 || !es.count(key)) {
          std::string v = RandomValue(g);
          if (Error pe = b->Put(key, v)) return pe;
          es[key] = v;
        } else {
          if (Error de = b->Delete(key)) return de;
          es.erase(key);
        }
        changed.insert(name);
      }
      return Error();
    });
    ASSERT_OK(e);
    Content previous = model;
    model = next;

    ReadResult r = ReadPath(path);
    // Nothing the previous state reaches was overwritten: a crash before the
    // new meta landed would have left that state whole.
    ReadResult prev = ReadPath(path, {4096, &prevMeta});
    ExpectClean(prev, {"would fit inline", "not in page txid % 2", "not consecutive"},
                "previous state after commit " + std::to_string(commit) + ": ");
    ASSERT_EQ(prev.content, previous) << "commit " << commit << " overwrote pages of the previous state";
    prevMeta = r.meta;
    std::string where = "after commit " + std::to_string(commit) + ": ";
    ExpectClean(r, {"would fit inline"}, where);
    ASSERT_EQ(r.content, model) << where;
    ASSERT_EQ(EngineContent(*db), model) << where;
    EXPECT_EQ(r.meta.txid, lastTx + 1) << where;
    EXPECT_EQ(r.metaPage, static_cast<int>(r.meta.txid % 2)) << where;
    EXPECT_TRUE(r.otherValid);
    EXPECT_EQ(r.other.txid, r.meta.txid - 1) << where;
    EXPECT_GE(r.fileSize, r.meta.hwm * r.pageSize) << where;
    if (r.meta.hwm == lastHwm) {
      EXPECT_EQ(r.fileSize, lastSize) << where << "file resized without a new high-water mark";
    }
    lastTx = r.meta.txid;
    lastHwm = r.meta.hwm;
    lastSize = r.fileSize;
    for (auto& [name, es] : model) {
      bool eligible = LeafBytes(es) <= r.pageSize / 4;
      bool isInline = r.buckets[name].isInline;
      if (changed.count(name)) {
        EXPECT_EQ(isInline, eligible) << where << "bucket " << name << " changed, " << LeafBytes(es)
                                      << " bytes by the inline rule";
        if (form.count(name) && form[name] != isInline) (isInline ? crossedDown : crossedUp)++;
        form[name] = isInline;
      } else if (form.count(name)) {
        EXPECT_EQ(isInline, form[name]) << where << "unchanged bucket " << name << " changed its form";
      }
    }
    for (auto it = form.begin(); it != form.end();)
      it = model.count(it->first) ? std::next(it) : form.erase(it);
    if (HasFailure()) return;
  }
  // The run is only worth something if it really crossed the inline limit.
  EXPECT_GT(crossedUp, 0);
  EXPECT_GT(crossedDown, 0);
  db.reset();
  // Reopened, the engine reads its own file the same way.
  auto again = MustOpen(path);
  EXPECT_EQ(EngineContent(*again), model);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineFiles, ::testing::Values(1u, 2u, 3u));

TEST(EngineFiles, FreshFileAndFirstCommit) {
  TempDir dir;
  std::string path = dir.File("f.db");
  {
    auto db = MustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(FileSize(path), 4u * 4096);
  }
  std::string initial = pagefile::InitialFile(4096);
  {
    std::ifstream in(path, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got.size(), initial.size());
    for (size_t i = 0; i < got.size(); i++)
      if (got[i] != initial[i]) {
        ADD_FAILURE() << "fresh file differs at offset " << i << ": " << int(uint8_t(got[i])) << " expected "
                      << int(uint8_t(initial[i]));
        break;
      }
  }
  auto db = MustOpen(path);
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.CreateBucket("roles").second; }));
  EXPECT_EQ(FileSize(path), 32768u) << "a fresh file grows to 32 KiB at its first commit";
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.meta.txid, 2u);
  EXPECT_EQ(r.metaPage, 0);
  EXPECT_EQ(r.other.txid, 1u);
  EXPECT_EQ(r.buckets["roles"].inlineValue, pagefile::InlineBucketValue({}));
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.GetBucket("roles")->Put("alice", "admin"); }));
  r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.metaPage, 1);
  EXPECT_EQ(r.other.txid, 2u);
  EXPECT_EQ(r.buckets["roles"].inlineValue, pagefile::InlineBucketValue({{"alice", "admin"}}));
}

TEST(EngineFiles, InlineLimitBothWays) {
  TempDir dir;
  std::string path = dir.File("l.db");
  auto db = MustOpen(path);
  // 16 + (16 + 1 + 991) == 1024: inline; one byte more: paged; back: inline.
  struct Step {
    std::string value;
    bool inlineAfter;
  };
  std::vector<Step> steps = {{std::string(991, 'x'), true}, {std::string(992, 'y'), false},
                             {std::string(991, 'z'), true}, {std::string(5000, 'w'), false},
                             {"", true}};
  for (auto& s : steps) {
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
      auto [b, err] = tx.CreateBucketIfNotExists("b");
      return err ? err : b->Put("k", s.value);
    }));
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    EXPECT_EQ(r.buckets["b"].isInline, s.inlineAfter) << s.value.size();
    EXPECT_EQ(r.content["b"]["k"], s.value);
  }
  // A paged bucket that shrinks below the limit becomes inline at its next change.
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
    auto [b, err] = tx.CreateBucketIfNotExists("c");
    for (int i = 0; i < 300 && !err; i++) err = b->Put("key" + std::to_string(1000 + i), std::string(20, 'c'));
    return err;
  }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_FALSE(r.buckets["c"].isInline);
  EXPECT_GE(r.maxDepth, 1u);
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
    Error err;
    for (int i = 0; i < 290 && !err; i++) err = tx.GetBucket("c")->Delete("key" + std::to_string(1000 + i));
    return err;
  }));
  r = ReadPath(path);
  ExpectClean(r);
  EXPECT_TRUE(r.buckets["c"].isInline) << "10 entries of 43 bytes fit inline";
  EXPECT_EQ(r.content["c"].size(), 10u);
}

// Pages a reader can still reach are not overwritten while it is open.
TEST(EngineFiles, OpenReaderKeepsItsPages) {
  TempDir dir;
  std::string path = dir.File("r.db");
  auto db = MustOpen(path);
  std::mt19937 g(9);
  auto churn = [&](int n) {
    for (int c = 0; c < n; c++) {
      ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
        auto [b, err] = tx.CreateBucketIfNotExists("data");
        for (int i = 0; i < 40 && !err; i++) {
          std::string k = "k" + std::to_string(g() % 400);
          err = g() % 3 ? b->Put(k, RandomValue(g)) : b->Delete(k);
        }
        return err;
      }));
    }
  };
  churn(10);
  ReadResult before = ReadPath(path);
  ExpectClean(before);
  auto [rtx, err] = db->Begin(false);
  ASSERT_FALSE(err);
  churn(30);
  // The current state lists the pages the reader holds as free all the same.
  ExpectClean(ReadPath(path), {"would fit inline"});
  ReadResult old = ReadPath(path, {4096, &before.meta});
  ExpectClean(old, {"would fit inline", "not in page txid % 2", "not consecutive"});
  EXPECT_EQ(old.content, before.content) << "the snapshot's pages were overwritten";
  EXPECT_OK(rtx->Rollback());
  rtx.reset();
  churn(5);
  ExpectClean(ReadPath(path));
}

TEST(EngineFiles, LongFreeList) {
  TempDir dir;
  std::string path = dir.File("big.db");
  auto db = MustOpen(path);
  std::string huge(70000ull * 4096, 'h');
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
    auto [b, err] = tx.CreateBucket("huge");
    if (!err) err = b->Put("v", huge);
    if (!err) err = b->Put("w", "small");
    return err;
  }));
  {
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    ASSERT_EQ(r.content["huge"]["v"], huge);
  }
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) { return tx.GetBucket("huge")->Delete("v"); }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_TRUE(r.longFreelist);
  EXPECT_GE(r.freelistCount, 70000u);
  EXPECT_EQ(r.content, (Content{{"huge", {{"w", "small"}}}}));
  uint64_t hwm = r.meta.hwm;
  db.reset();
  // Reopened, the engine takes the long list and reuses pages from it.
  db = MustOpen(path);
  ASSERT_TRUE(db);
  for (int i = 0; i < 5; i++)
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) { return tx.GetBucket("huge")->Put("x" + std::to_string(i), std::string(9000, 'x')); }));
  r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.meta.hwm, hwm) << "pages come from the free list before the high-water mark moves";
  EXPECT_TRUE(r.longFreelist);
  EXPECT_EQ(r.content["huge"].size(), 6u);
}

// Nodes whose size lands on and around page multiples take size / P + 1
// pages; long keys reach branch pages too.
TEST(EngineFiles, NodeSizesAtPageBoundaries) {
  struct Case {
    size_t keySize, valueSize, copies;
  };
  // A one-entry leaf is 16 + 16 + key + value bytes.
  std::vector<Case> cases = {{1, 4063, 1}, {1, 4062, 1}, {1, 4064, 1}, {10, 8192 - 42, 1}, {10, 8192 - 41, 1},
                             {32768, 0, 1}, {32768, 10, 6}, {5000, 5000, 9}, {2000, 0, 40}};
  TempDir dir;
  std::string path = dir.File("n.db");
  auto db = MustOpen(path);
  Content model;
  for (size_t i = 0; i < cases.size(); i++) {
    const Case& c = cases[i];
    std::string name = "case" + std::to_string(i);
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      auto [b, err] = tx.CreateBucket(name);
      for (size_t k = 0; k < c.copies && !err; k++) {
        std::string key(c.keySize, static_cast<char>('a' + k));
        std::string value(c.valueSize, 'v');
        err = b->Put(key, value);
        model[name][key] = value;
      }
      return err;
    }));
    ReadResult r = ReadPath(path);
    ExpectClean(r, {}, name + ": ");
    ASSERT_EQ(r.content, model);
  }
  // Shrink them one key at a time, then remove them, reading after each.
  for (size_t i = 0; i < cases.size(); i++) {
    std::string name = "case" + std::to_string(i);
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      auto& es = model[name];
      Error err = tx.GetBucket(name)->Delete(es.begin()->first);
      es.erase(es.begin());
      if (i % 2 == 0 && !err) {
        err = tx.DeleteBucket(name);
        model.erase(name);
      }
      return err;
    }));
    ReadResult r = ReadPath(path);
    ExpectClean(r, {}, "shrinking " + name + ": ");
    ASSERT_EQ(r.content, model);
  }
  // The key limits of the format.
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucket("limits");
    if (err) return err;
    Error tooLong = b->Put(std::string(32769, 'k'), "x");
    EXPECT_TRUE(tooLong.Is(kvdb::ErrKeyTooLarge)) << tooLong.Message();
    Error empty = b->Put("", "x");
    EXPECT_TRUE(empty.Is(kvdb::ErrKeyRequired)) << empty.Message();
    return Error();
  }));
  ExpectClean(ReadPath(path));
}

}  // namespace
