// The engine against the independent reader and writer: files the engine
// writes read back right, and files written apart from the engine open in it
// and stay right after it has written to them.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "src/kvstore/filedbpvd/db/db.h"
#include "tests/format/common.h"
#include "tests/support/error_assert.h"

namespace {

using pagefile::Content;
using pagefile::Entries;
using pagefile::ReadPath;
using pagefile::ReadResult;
using errors::Error;
using fmttest::ExpectClean;
using fmttest::TempDir;

std::unique_ptr<kvdb::DB> mustOpen(const std::string& path) {
  auto [db, err] = kvdb::DB::Open(path);
  EXPECT_FALSE(err) << err.Message();
  return std::move(db);
}

Content engineContent(kvdb::DB& db) {
  Content c;
  Error e = db.View([&](kvdb::Tx& tx) {
    return tx.Root().ForEach([&](std::string_view name, std::string_view, bool isBucket) -> Error {
      if (!isBucket) {
        ADD_FAILURE() << "plain value at the top level";
        return Error();
      }
      kvdb::Bucket* b = tx.GetBucket(name);
      if (!b) return Error::New("bucket vanished");
      auto& es = c[std::string(name)];
      return b->ForEach([&](std::string_view k, std::string_view v, bool sub) -> Error {
        if (!sub) es[std::string(k)] = std::string(v);
        return Error();
      });
    });
  });
  EXPECT_FALSE(e) << e.Message();
  return c;
}

uint64_t fileSize(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

size_t leafBytes(const Entries& e) {
  size_t s = 16;
  for (auto& [k, v] : e) s += 16 + k.size() + v.size();
  return s;
}

std::string randomValue(std::mt19937& g) {
  unsigned r = g() % 100;
  size_t n = r < 65 ? g() % 40 : r < 90 ? 40 + g() % 400 : r < 98 ? 400 + g() % 5000 : 5000 + g() % 30000;
  std::string v(n, '\0');
  for (auto& ch : v) ch = static_cast<char>('A' + g() % 50);
  return v;
}

// ---- files written by the engine ------------------------------------------

class EngineFiles : public ::testing::TestWithParam<unsigned> {};

TEST_P(EngineFiles, RandomCommitsReadBackExactly) {
  TempDir dir;
  std::string path = dir.File("e.db");
  auto db = mustOpen(path);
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
          std::string v = randomValue(g);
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
    ASSERT_FALSE(e) << e.Message();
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
    ASSERT_EQ(engineContent(*db), model) << where;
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
      bool eligible = leafBytes(es) <= r.pageSize / 4;
      bool isInline = r.buckets[name].isInline;
      if (changed.count(name)) {
        EXPECT_EQ(isInline, eligible) << where << "bucket " << name << " changed, " << leafBytes(es)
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
  auto again = mustOpen(path);
  EXPECT_EQ(engineContent(*again), model);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineFiles, ::testing::Values(1u, 2u, 3u));

TEST(EngineFiles, FreshFileAndFirstCommit) {
  TempDir dir;
  std::string path = dir.File("f.db");
  {
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(fileSize(path), 4u * 4096);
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
  auto db = mustOpen(path);
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.CreateBucket("roles").second; }));
  EXPECT_EQ(fileSize(path), 32768u) << "a fresh file grows to 32 KiB at its first commit";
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
  auto db = mustOpen(path);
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
  auto db = mustOpen(path);
  std::mt19937 g(9);
  auto churn = [&](int n) {
    for (int c = 0; c < n; c++) {
      ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) {
        auto [b, err] = tx.CreateBucketIfNotExists("data");
        for (int i = 0; i < 40 && !err; i++) {
          std::string k = "k" + std::to_string(g() % 400);
          err = g() % 3 ? b->Put(k, randomValue(g)) : b->Delete(k);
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
  auto db = mustOpen(path);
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
  db = mustOpen(path);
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
  auto db = mustOpen(path);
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

// A bucket spread over several leaves by one large entry shrinks back below
// the inline limit when that entry goes: at that change it must be inline
// again, whichever leaves its few remaining entries were in.
TEST(EngineFiles, InlineAgainAfterShrinking) {
  struct Case {
    const char* name;
    std::vector<std::string> small;  // keys with 10-byte values
    std::vector<std::string> large;  // keys with 6000-byte values, deleted later
  };
  std::vector<Case> cases = {
      {"large in the middle", {"a1", "a2", "a3", "z1", "z2", "z3"}, {"m"}},
      {"large at both ends", {"m1", "m2", "m3"}, {"a", "z"}},
      {"large between each", {"b", "d", "f", "h"}, {"a", "c", "e", "g", "i"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("i.db");
    auto db = mustOpen(path);
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      auto [b, err] = tx.CreateBucket("b");
      for (auto& k : c.small)
        if (!err) err = b->Put(k, std::string(10, 's'));
      for (auto& k : c.large)
        if (!err) err = b->Put(k, std::string(6000, 'L'));
      return err;
    }));
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    ASSERT_FALSE(r.buckets["b"].isInline);
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      Error err;
      for (auto& k : c.large)
        if (!err) err = tx.GetBucket("b")->Delete(k);
      return err;
    }));
    r = ReadPath(path);
    ExpectClean(r, {"would fit inline"});
    const auto& info = r.buckets["b"];
    EXPECT_TRUE(info.isInline) << "bucket of " << info.leafBytes << " bytes by the inline rule, changed in this "
                               << "commit, stored in pages: " << info.branchPages << " branch and " << info.leafPages
                               << " leaf pages";
    EXPECT_EQ(r.content["b"].size(), c.small.size());
  }
}

// The same, along a history a random run met: one large entry between small
// ones, leaves split by later puts, then the large entry deleted and a small
// one rewritten in the same commit.
TEST(EngineFiles, InlineAgainAfterShrinkingAlongAHistory) {
  struct Op {
    std::string key;
    int valueSize;  // -1 deletes
  };
  std::vector<std::vector<Op>> commits = {
      {{"\x01" "0", 11}, {"ab1", 29149}, {"k4", 36}},
      {{"b4", 18}},
      {{"\x01" "1", 3}},
      {{"ab4", 22}, {"b2", 12}, {"key/4", 38}},
      {{"k4", 47}},
      {{"\xff" "3", 2}},
      {{"ab1", -1}, {"\x01" "0", 19}},
  };
  TempDir dir;
  std::string path = dir.File("h.db");
  auto db = mustOpen(path);
  Entries model;
  for (size_t c = 0; c < commits.size(); c++) {
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      auto [b, err] = tx.CreateBucketIfNotExists("a");
      for (auto& op : commits[c]) {
        if (err) break;
        if (op.valueSize < 0) {
          err = b->Delete(op.key);
          model.erase(op.key);
        } else {
          err = b->Put(op.key, std::string(op.valueSize, 'v'));
          model[op.key] = std::string(op.valueSize, 'v');
        }
      }
      return err;
    }));
  }
  ReadResult r = ReadPath(path);
  ExpectClean(r, {"would fit inline"});
  EXPECT_EQ(r.content["a"], model);
  const auto& info = r.buckets["a"];
  EXPECT_EQ(info.leafBytes, leafBytes(model));
  EXPECT_TRUE(info.isInline) << "bucket of " << info.leafBytes << " bytes by the inline rule, changed in the last "
                             << "commit, stored in pages: " << info.branchPages << " branch and " << info.leafPages
                             << " leaf pages";
}

// The top-level tree holds bucket values only; a plain value there is a
// file other readers of the format do not expect.
TEST(EngineFiles, TopLevelHoldsOnlyBuckets) {
  TempDir dir;
  std::string path = dir.File("t.db");
  auto db = mustOpen(path);
  Error e = db->Update([](kvdb::Tx& tx) { return tx.Root().Put("plain", "v"); });
  EXPECT_TRUE(e.Is(kvdb::ErrIncompatibleValue)) << "a plain value was accepted at the top level: [" << e.Message()
                                                << "]";
  ExpectClean(ReadPath(path));
}

// The engine's keys a, ab, b, each large enough for a leaf of its own.
TEST(EngineFiles, KeyOrderAcrossLeaves) {
  TempDir dir;
  std::string path = dir.File("o.db");
  auto db = mustOpen(path);
  Entries want;
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucket("k");
    for (const char* k : {"b", "ab", "a", "b0", "b1", "b2", "b3", "b4", "b5"}) {
      if (!err) err = b->Put(k, std::string(3000, k[std::strlen(k) - 1]));
      want[k] = std::string(3000, k[std::strlen(k) - 1]);
    }
    return err;
  }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_EQ(r.content["k"], want);
  EXPECT_GE(r.leafPages, 3u);
  EXPECT_GE(r.branchPages, 1u);
}

// Keys whose first 16 bytes are equal, or differ only in zero bytes
// against a shorter key's end, or in bytes above 0x7f, as leaf and branch
// keys of trees several levels deep: the file holds them in bytewise order
// under branch keys that bound them, through puts in any order, deletes,
// and leaves that go back to the file and are read again.
TEST(EngineFiles, KeysAroundTheirFirstSixteenBytes) {
  const std::string heads[] = {"", std::string(15, '\0'), std::string(16, '\0'), std::string(16, '\xff'),
                               std::string(17, '\xff'), "0123456789abcdef", std::string("\x80\0", 2)};
  const char tails[] = {'\0', '\x01', '\x7f', '\x80', '\xff'};
  std::vector<std::string> keys;
  for (const auto& h : heads) {
    for (size_t m = 0; m < 700; ++m) {
      std::string k = h;
      for (size_t x = m; x > 0; x /= std::size(tails)) k.push_back(tails[x % std::size(tails)]);
      if (!k.empty()) keys.push_back(k);
    }
  }
  std::mt19937 g(5);
  std::shuffle(keys.begin(), keys.end(), g);
  TempDir dir;
  std::string path = dir.File("h.db");
  auto db = mustOpen(path);
  Entries want;
  for (size_t at = 0, round = 0; at < keys.size(); ++round) {
    // One large transaction first, then small ones that also delete.
    const size_t n = round == 0 ? keys.size() / 2 : 300;
    ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
      auto [b, err] = tx.CreateBucketIfNotExists("h");
      for (size_t i = at; i < std::min(keys.size(), at + n) && !err; ++i) {
        std::string v(g() % 400, static_cast<char>(g()));
        err = b->Put(keys[i], v);
        want[keys[i]] = v;
        if (!err && g() % 4 == 0) {
          const std::string& gone = keys[g() % (i + 1)];
          err = b->Delete(gone);
          want.erase(gone);
        }
      }
      return err;
    }));
    at += n;
    ReadResult r = ReadPath(path);
    ExpectClean(r, {}, "round " + std::to_string(round) + ": ");
    ASSERT_TRUE(r.content["h"] == want) << "round " << round;
    ASSERT_EQ(engineContent(*db)["h"], want) << "round " << round;
    if (at >= keys.size()) {
      EXPECT_GE(r.branchPages, 3u) << "a root over branches over leaves";
    }
  }
}

// A bucket with a sub-bucket is never inline, however small.
TEST(EngineFiles, SubBucketMakesParentPaged) {
  TempDir dir;
  std::string path = dir.File("s.db");
  auto db = mustOpen(path);
  ASSERT_FALSE(db->Update([&](kvdb::Tx& tx) -> Error {
    auto [b, err] = tx.CreateBucket("parent");
    if (!err) err = b->Put("x", "1");
    if (!err) {
      auto [sub, e2] = b->CreateBucket("child");
      err = e2 ? e2 : sub->Put("y", "2");
    }
    return err;
  }));
  ReadResult r = ReadPath(path);
  ExpectClean(r);
  EXPECT_FALSE(r.buckets["parent"].isInline);
  EXPECT_EQ(r.content["parent"], (Entries{{"x", "1"}}));
  EXPECT_EQ(r.nested[(std::vector<std::string>{"parent", "child"})], (Entries{{"y", "2"}}));
}

// A rolled-back transaction leaves the file as it was, byte for byte.
TEST(EngineFiles, RollbackWritesNothing) {
  TempDir dir;
  std::string path = dir.File("rb.db");
  auto db = mustOpen(path);
  ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.CreateBucket("b").second; }));
  auto slurp = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string before = slurp();
  Error e = db->Update([](kvdb::Tx& tx) -> Error {
    for (int i = 0; i < 500; i++) EXPECT_OK(tx.GetBucket("b")->Put("k" + std::to_string(i), std::string(500, 'r')));
    return Error::New("give up");
  });
  EXPECT_TRUE(e);
  EXPECT_EQ(slurp(), before);
  ExpectClean(ReadPath(path));
}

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
    auto db = mustOpen(path);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->PageSize(), c.opts.pageSize);
    ASSERT_EQ(engineContent(*db), c.content);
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
            std::string k = "new" + std::to_string(g() % 1000), v = randomValue(g);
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
    db = mustOpen(path);
    EXPECT_EQ(engineContent(*db), model);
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
  auto db = mustOpen(path);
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
  auto db = mustOpen(path);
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
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(engineContent(*db), c);
    ASSERT_FALSE(db->Update([](kvdb::Tx& tx) { return tx.GetBucket("roles")->Put("bob", "user"); }));
    ReadResult r = ReadPath(path);
    ExpectClean(r);
    EXPECT_EQ(r.meta.txid, 2u) << "the commit after page 1's state (txid 1)";
    EXPECT_EQ(r.metaPage, 0);
    EXPECT_EQ(r.content["roles"]["bob"], "user");
  }
}

}  // namespace
