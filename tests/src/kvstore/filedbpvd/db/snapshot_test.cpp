// A snapshot read out while the writer commits: the copy is a sound file
// that opens as it is, holds exactly the state the snapshot began on, and
// keeps nothing of the pages that state no longer reaches.
#include <algorithm>
#include <string>
#include <vector>

#include "src/kvstore/filedbpvd/db/snapshot.h"
#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"
#include "tests/support/pagefile/expect.h"
#include "tests/support/pagefile/reader.h"

using namespace kvdb;
using namespace testsupport;
namespace pagefile = testsupport::pagefile;

namespace {

std::string value(int round, int i) { return std::string(size_t(200 + (i * 37 + round) % 1500), char('a' + (i + round) % 26)); }

// Puts keys [from, to) of `round` into bucket `name` (nested bucket "sub"
// beside them, so that the copy holds a bucket below the top level).
Error fill(DB& db, const std::string& name, int round, int from, int to) {
  return db.Update([&](Tx& tx) {
    auto [b, err] = tx.CreateBucketIfNotExists(name);
    if (err) return err;
    auto [sub, subErr] = b->CreateBucketIfNotExists("sub");
    if (subErr) return subErr;
    for (int i = from; i < to; i++) {
      std::string k = "k" + std::to_string(100000 + i);
      if (Error e = b->Put(k, value(round, i))) return e;
      if (i % 10 == 0) {
        if (Error e = sub->Put(k, value(round + 1, i))) return e;
      }
    }
    return Error();
  });
}

// The whole copy, read in pieces of `piece` bytes; between pieces
// `between` runs (the commits of other requests).
std::vector<uint8_t> readAll(Snapshot& s, size_t piece, const std::function<void(int)>& between) {
  std::vector<uint8_t> out;
  std::vector<char> buf(piece);
  for (int step = 0;; step++) {
    auto [n, err] = s.Read(buf.data(), buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(n));
    if (err) {
      EXPECT_TRUE(err.Is(errors::ErrEOF)) << err.Message();
      break;
    }
    between(step);
  }
  return out;
}

// Nested buckets too: bucket -> key -> value, "sub/" keys for the nested one.
Model deepDump(DB& db) {
  Model m;
  EXPECT_OK(db.View([&](Tx& tx) {
    return tx.Root().ForEach([&](std::string_view name, std::string_view, bool) {
      Bucket* b = tx.GetBucket(name);
      auto& out = m[std::string(name)];
      return b->ForEach([&](std::string_view k, std::string_view v, bool isBucket) {
        if (!isBucket) {
          out[std::string(k)] = std::string(v);
          return Error();
        }
        Bucket* sub = b->GetBucket(k);
        return sub->ForEach([&](std::string_view sk, std::string_view sv, bool) {
          out[std::string(k) + "/" + std::string(sk)] = std::string(sv);
          return Error();
        });
      });
    });
  }));
  return m;
}

bool contains(const std::vector<uint8_t>& hay, const std::string& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

struct Case {
  const char* name;
  size_t piece;   // bytes per read: inside a page, one page, many pages
  int commits;    // commits in each round between two reads
};

class SnapshotTest : public ::testing::TestWithParam<Case> {};

TEST_P(SnapshotTest, CopyHoldsTheSnapshotWhileTheWriterRewritesPages) {
  const Case& c = GetParam();
  TempDir dir;
  auto db = MustOpen(dir / "live.db");
  ASSERT_OK(fill(*db, "a", 0, 0, 600));
  ASSERT_OK(fill(*db, "b", 0, 0, 300));
  // Deleted before the snapshot: its pages are free in the snapshot's view,
  // and the copy must not carry the old bytes along (seen where no writer
  // overwrites them first).
  const std::string gone = "deleted-before-the-snapshot-" + std::string(3000, 'z');
  ASSERT_OK(db->Update([&](Tx& tx) { return tx.Root().GetBucket("b")->Put("secret", gone); }));
  ASSERT_OK(db->Update([&](Tx& tx) { return tx.Root().GetBucket("b")->Delete("secret"); }));
  const Model want = deepDump(*db);

  auto [tx, err] = db->Begin(false);
  ASSERT_OK(err);
  auto [snap, snapErr] = Snapshot::New(std::move(tx));
  ASSERT_OK(snapErr);
  const Stats at = db->GetStats();
  EXPECT_EQ(snap->Size(), at.hwm * uint64_t{db->PageSize()});

  // Commits that rewrite every tree and delete a bucket, reusing the pages
  // that earlier commits freed, while the copy is read out.
  int round = 1;
  // About a dozen rounds of commits spread over the whole read.
  const int stride = std::max<int>(1, static_cast<int>(snap->Size() / c.piece / 12));
  std::vector<uint8_t> copy = readAll(*snap, c.piece, [&](int step) {
    if (step % stride != 0) return;
    for (int i = 0; i < c.commits; i++, round++) {
      ASSERT_OK(fill(*db, "a", round, 0, 600));
      if (round % 3 == 0) {
        ASSERT_OK(db->Update([](Tx& tx) { return tx.DeleteBucket("b"); }));
      } else {
        ASSERT_OK(fill(*db, "b", round, 0, 300));
      }
    }
  });
  snap.reset();
  ASSERT_EQ(copy.size(), at.hwm * uint64_t{db->PageSize()});
  EXPECT_FALSE(contains(copy, gone.substr(0, 200))) << "a free page's old bytes were copied";
  ASSERT_OK(db->Close());

  WriteAll(dir / "copy.db", copy);
  // The independent reader: sound pages, and the meta slots as the format
  // has them (the current one in slot txid % 2, the other one txid older).
  pagefile::ExpectClean(pagefile::ReadPath(dir / "copy.db"), {}, "copy: ");
  auto restored = MustOpen(dir / "copy.db");
  ASSERT_TRUE(restored);
  CheckReport report = CheckDB(*restored);
  EXPECT_TRUE(report.problems.empty()) << Join(report.problems);
  EXPECT_EQ(deepDump(*restored), want);

  // The copy is a working file: it takes commits and opens again after them.
  ASSERT_OK(fill(*restored, "c", 7, 0, 200));
  ASSERT_OK(restored->Close());
  restored = MustOpen(dir / "copy.db");
  Model after = deepDump(*restored);
  EXPECT_EQ(after.at("c").size(), 200u + 20u);
  after.erase("c");
  EXPECT_EQ(after, want);
}

INSTANTIATE_TEST_SUITE_P(Pieces, SnapshotTest,
                         ::testing::Values(Case{"NoWriter", 64 << 10, 0}, Case{"InsideAPage", 1000, 1}, Case{"PageByPage", 4096, 1},
                                           Case{"ManyPages", 64 << 10, 3}),
                         [](const auto& info) { return info.param.name; });

TEST(Snapshot, NewFileCopiesToAnEmptyDatabase) {
  TempDir dir;
  auto db = MustOpen(dir / "live.db");
  auto [tx, err] = db->Begin(false);
  ASSERT_OK(err);
  auto [snap, snapErr] = Snapshot::New(std::move(tx));
  ASSERT_OK(snapErr);
  std::vector<uint8_t> copy = readAll(*snap, 1 << 20, [](int) {});
  EXPECT_EQ(copy.size(), 4 * uint64_t{db->PageSize()});
  snap.reset();
  WriteAll(dir / "copy.db", copy);
  pagefile::ExpectClean(pagefile::ReadPath(dir / "copy.db"), {}, "copy: ");
  auto restored = MustOpen(dir / "copy.db");
  ASSERT_TRUE(restored);
  EXPECT_TRUE(deepDump(*restored).empty());
  EXPECT_TRUE(CheckDB(*restored).problems.empty());
}

}  // namespace
