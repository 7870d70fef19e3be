// Readers on their snapshots while one writer commits, grows the file and
// reuses pages; one writer at a time.
#include <atomic>
#include <thread>

#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"

using namespace kvdb;
using namespace testsupport;

namespace {

std::string valueFor(long round, long i) {
  return std::string(size_t(100 + (i * 31 + round) % 900), char('a' + (round + i) % 26));
}

// Every snapshot holds keys 0..n-1 of round n (n stored under "n").
Error verifySnapshot(Tx& tx, long* n, std::vector<std::string>* seen) {
  Bucket* b = tx.GetBucket("b");
  if (!b) return Error();
  std::string_view nv;
  if (!b->Get("n", &nv)) return Error::New("no n");
  *n = std::stol(std::string(nv));
  seen->clear();
  long count = 0;
  Error e = b->ForEach([&](std::string_view k, std::string_view v, bool) {
    if (k == "n") return Error();
    long i = std::stol(std::string(k.substr(1)));
    if (v != valueFor(*n, i)) return Error::New("value of round " + std::to_string(*n) + " wrong for " + std::string(k));
    seen->emplace_back(k);
    count++;
    return Error();
  });
  if (e) return e;
  if (count != *n * 20) return Error::New("round " + std::to_string(*n) + " has " + std::to_string(count) + " keys");
  return Error();
}

}  // namespace

TEST(Concurrency, ReadersKeepTheirSnapshotWhileTheFileGrows) {
  TempDir d;
  auto db = MustOpen(d.File("c.db"));
  std::atomic<bool> stop{false};
  std::atomic<long> checks{0}, maxRound{0};
  std::vector<std::thread> readers;
  std::vector<std::string> errors(4);
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      while (!stop) {
        auto [tx, err] = db->Begin(false);
        if (err) {
          errors[r] = err.Message();
          return;
        }
        long n1 = 0, n2 = 0;
        std::vector<std::string> a, b;
        Error e = verifySnapshot(*tx, &n1, &a);
        // Hold the snapshot across further commits and remaps, then read again.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!e) e = verifySnapshot(*tx, &n2, &b);
        if (!e && (n1 != n2 || a != b)) e = Error::New("snapshot changed under a reader");
        if (e) {
          errors[r] = e.Message();
          return;
        }
        checks++;
        long m = maxRound;
        while (n1 > m && !maxRound.compare_exchange_weak(m, n1)) {
        }
      }
    });
  }
  // Each round rewrites every value (freeing pages readers may hold) and
  // adds 20 keys, growing the file through several mappings.
  uint64_t firstMap = db->GetStats().mapSize;
  for (long round = 1; round <= 150; round++) {
    Error e = db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucketIfNotExists("b");
      if (err) return err;
      for (long i = 0; i < round * 20; i++)
        if (Error pe = b->Put("k" + std::to_string(i), valueFor(round, i))) return pe;
      return b->Put("n", std::to_string(round));
    });
    ASSERT_OK(e);
  }
  stop = true;
  for (auto& t : readers) t.join();
  for (auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_GT(checks.load(), 10);
  EXPECT_GT(maxRound.load(), 1);
  EXPECT_GT(db->GetStats().mapSize, firstMap * 8) << "the file should have grown through several mappings";
  EXPECT_EQ(db->GetStats().openReaders, 0u);
  CheckReport rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
}

TEST(Concurrency, PagesSeenByAnOpenReaderAreNotReused) {
  TempDir d;
  auto db = MustOpen(d.File("r.db"));
  auto fill = [&](char c) {
    return db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucketIfNotExists("b");
      if (err) return err;
      for (int i = 0; i < 500; i++)
        if (Error e = b->Put("k" + std::to_string(i), std::string(200, c))) return e;
      return Error();
    });
  };
  ASSERT_FALSE(fill('a'));
  auto [old, err] = db->Begin(false);
  ASSERT_FALSE(err);
  // Many rewrites while the old reader stays open: its pages stay pending.
  for (char c = 'b'; c <= 'k'; c++) ASSERT_FALSE(fill(c));
  EXPECT_GT(db->GetStats().pendingPages, 0u);
  ASSERT_FALSE(old->GetBucket("b")->ForEach([](std::string_view, std::string_view v, bool) {
    return v == std::string(200, 'a') ? Error() : Error::New("reader saw a reused page");
  }));
  uint64_t hwmWithReader = db->GetStats().hwm;
  old.reset();
  // Once it ends, the next writer reuses those pages instead of growing.
  for (char c = 'l'; c <= 'p'; c++) ASSERT_FALSE(fill(c));
  EXPECT_EQ(db->GetStats().hwm, hwmWithReader);
  EXPECT_TRUE(CheckDB(*db).ok());
}

TEST(Concurrency, ReadersOnManySnapshotsEndInAnyOrder) {
  // Readers begin on six successive states and end in different orders,
  // with rewrites of every page in between; each reader that is still open
  // must keep seeing its own state, and once all are gone the pages they
  // held are reused.
  const std::vector<std::vector<int>> orders = {{0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {2, 0, 5, 1, 4, 3}};
  for (const auto& order : orders) {
    SCOPED_TRACE(::testing::PrintToString(order));
    TempDir d;
    auto db = MustOpen(d.File("s.db"));
    char next = 'a';
    auto fill = [&](char c) {
      return db->Update([&](Tx& tx) {
        auto [b, err] = tx.CreateBucketIfNotExists("b");
        if (err) return err;
        for (int i = 0; i < 300; i++)
          if (Error e = b->Put("k" + std::to_string(i), std::string(200, c))) return e;
        return Error();
      });
    };
    std::vector<std::unique_ptr<Tx>> readers;
    std::vector<char> sees;
    for (int s = 0; s < 6; s++) {
      ASSERT_FALSE(fill(next));
      // Two readers on some states, so one state's count goes up and down.
      for (int copies = 0; copies < (s % 2 ? 2 : 1); copies++) {
        auto [tx, err] = db->Begin(false);
        ASSERT_FALSE(err);
        readers.push_back(std::move(tx));
        sees.push_back(next);
      }
      next++;
    }
    auto stillSee = [&](const char* when) {
      size_t open = 0;
      for (size_t r = 0; r < readers.size(); r++) {
        if (!readers[r]) continue;
        open++;
        Bucket* b = readers[r]->GetBucket("b");
        ASSERT_NE(b, nullptr) << when;
        size_t n = 0;
        Error e = b->ForEach([&](std::string_view, std::string_view v, bool) {
          n++;
          return v == std::string(200, sees[r]) ? Error() : Error::New("reader saw a reused page");
        });
        EXPECT_OK(e) << when << ", reader " << r;
        EXPECT_EQ(n, 300u) << when << ", reader " << r;
      }
      EXPECT_EQ(db->GetStats().openReaders, open) << when;
    };
    // Readers are ended by state: both of a doubled state, one at a time.
    std::vector<size_t> firstOf;
    for (int s = 0, r = 0; s < 6; r += (s % 2 ? 2 : 1), s++) firstOf.push_back(static_cast<size_t>(r));
    for (int s : order) {
      const size_t r0 = firstOf[static_cast<size_t>(s)], copies = s % 2 ? 2 : 1;
      for (size_t c = 0; c < copies; c++) {
        readers[r0 + c].reset();
        // A reader on the newest state, begun and ended between commits.
        ASSERT_FALSE(db->View([](Tx& tx) { return tx.GetBucket("b") ? Error() : Error::New("no bucket"); }));
        ASSERT_FALSE(fill(next++));
        ASSERT_FALSE(fill(next++));
        stillSee(("after ending state " + std::to_string(s)).c_str());
      }
    }
    ASSERT_FALSE(fill(next++));
    ASSERT_FALSE(fill(next++));
    const uint64_t hwm = db->GetStats().hwm;
    for (int i = 0; i < 5; i++) ASSERT_FALSE(fill(next++));
    EXPECT_EQ(db->GetStats().hwm, hwm) << "pages of ended readers were not reused";
    EXPECT_EQ(db->GetStats().openReaders, 0u);
    CheckReport rep = CheckDB(*db);
    EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  }
}

TEST(Concurrency, OneWriterAtATime) {
  TempDir d;
  auto db = MustOpen(d.File("w.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.CreateBucket("b").second; }));
  // Read-modify-write increments from several threads lose nothing.
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; i++) {
        Error e = db->Update([](Tx& tx) {
          Bucket* b = tx.GetBucket("b");
          std::string_view v;
          long n = b->Get("n", &v) ? std::stol(std::string(v)) : 0;
          return b->Put("n", std::to_string(n + 1));
        });
        EXPECT_FALSE(e);
      }
    });
  for (auto& t : ts) t.join();
  std::string got;
  ASSERT_FALSE(db->View([&](Tx& tx) {
    std::string_view v;
    tx.GetBucket("b")->Get("n", &v);
    got = v;
    return Error();
  }));
  EXPECT_EQ(got, "200");
}
