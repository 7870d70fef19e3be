// Files the engine writes, read by the independent reader: the shapes of
// its trees. Buckets inline again after shrinking, only buckets at the top
// level, key order across leaves and branches, sub-buckets, and rollbacks
// that write nothing.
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
    auto db = MustOpen(path);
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
  auto db = MustOpen(path);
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
  EXPECT_EQ(info.leafBytes, LeafBytes(model));
  EXPECT_TRUE(info.isInline) << "bucket of " << info.leafBytes << " bytes by the inline rule, changed in the last "
                             << "commit, stored in pages: " << info.branchPages << " branch and " << info.leafPages
                             << " leaf pages";
}

// The top-level tree holds bucket values only; a plain value there is a
// file other readers of the format do not expect.
TEST(EngineFiles, TopLevelHoldsOnlyBuckets) {
  TempDir dir;
  std::string path = dir.File("t.db");
  auto db = MustOpen(path);
  Error e = db->Update([](kvdb::Tx& tx) { return tx.Root().Put("plain", "v"); });
  EXPECT_TRUE(e.Is(kvdb::ErrIncompatibleValue)) << "a plain value was accepted at the top level: [" << e.Message()
                                                << "]";
  ExpectClean(ReadPath(path));
}

// The engine's keys a, ab, b, each large enough for a leaf of its own.
TEST(EngineFiles, KeyOrderAcrossLeaves) {
  TempDir dir;
  std::string path = dir.File("o.db");
  auto db = MustOpen(path);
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
  auto db = MustOpen(path);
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
    ASSERT_EQ(EngineContent(*db)["h"], want) << "round " << round;
    if (at >= keys.size()) {
      EXPECT_GE(r.branchPages, 3u) << "a root over branches over leaves";
    }
  }
}

// A bucket with a sub-bucket is never inline, however small.
TEST(EngineFiles, SubBucketMakesParentPaged) {
  TempDir dir;
  std::string path = dir.File("s.db");
  auto db = MustOpen(path);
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
  auto db = MustOpen(path);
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

}  // namespace
