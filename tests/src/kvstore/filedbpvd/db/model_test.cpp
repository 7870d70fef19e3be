// Long random sequences of bucket and key operations, checked after every
// commit against a std::map model and by the whole-file checker.
#include <random>

#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"

using namespace kvdb;
using namespace testsupport;

namespace {

struct Gen {
  std::mt19937_64 rng;
  explicit Gen(uint64_t seed, bool binary = false) : rng(seed), binary(binary) {}
  bool binary;  // keys of NUL, 0x7f, 0x80 and 0xff bytes around 16-byte heads
  size_t below(size_t n) { return static_cast<size_t>(rng() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }
  std::string key(size_t space) {
    size_t n = below(space);
    if (binary) {
      // Heads that are all zero or all 0xff bytes, shorter and longer than
      // 16, with tails of the bytes that zero padding and signed compares
      // would misorder.
      static const std::string heads[] = {"", std::string(15, '\0'), std::string(16, '\0'), std::string(16, '\xff'),
                                          std::string(17, '\xff'), "0123456789abcdef", std::string("\x80\0", 2)};
      static const char tail[] = {'\0', '\x01', '\x7f', '\x80', '\xff'};
      std::string k = heads[n % std::size(heads)];
      for (size_t m = n / std::size(heads); m > 0; m /= std::size(tail)) k.push_back(tail[m % std::size(tail)]);
      if (k.empty()) k.push_back('\0');
      return k;
    }
    // Keys of varying length, some prefixes of others.
    std::string k = "k" + std::to_string(n);
    if (n % 7 == 0) k += std::string(below(40), 'p');
    return k;
  }
  std::string value(size_t P) {
    size_t len;
    int r = static_cast<int>(below(100));
    if (r < 60) len = below(40);
    else if (r < 90) len = below(400);
    else if (r < 98) len = below(P);
    else len = P + below(3 * P);  // overflow pages
    std::string v(len, '\0');
    for (auto& c : v) c = static_cast<char>('a' + below(26));
    return v;
  }
};

void expectSame(DB& db, const Model& model, const std::string& when) {
  Model got;
  Error e = Dump(db, &got);
  ASSERT_OK(e) << when;
  ASSERT_EQ(got.size(), model.size()) << when;
  for (auto& [name, m] : model) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << when << ": bucket " << name;
    ASSERT_EQ(it->second.size(), m.size()) << when << ": bucket " << name;
    ASSERT_TRUE(it->second == m) << when << ": bucket " << name << " differs";
  }
  CheckReport rep = CheckDB(db);
  ASSERT_TRUE(rep.ok()) << when << ":\n" << Join(rep.problems);
  for (auto& [name, m] : model) ASSERT_EQ(rep.keysPerBucket[name], m.size()) << when << ": " << name;
}

// `views`: binary keys, values put from views the writer read from its
// own tree, and every value it read checked again at the end of the
// transaction (a view lives as long as the transaction, however the tree
// changed after it was taken).
void runModel(uint64_t seed, int txs, size_t keySpace, size_t buckets, size_t bigOps = 400, bool views = false) {
  TempDir d;
  std::string f = d.File("m.db");
  auto db = MustOpen(f);
  const size_t P = db->PageSize();
  Gen g(seed, views);
  Model model;
  for (int t = 0; t < txs; t++) {
    auto [tx, err] = db->Begin(true);
    ASSERT_OK(err);
    Model next = model;
    std::vector<std::pair<std::string_view, std::string>> held;  // views read, and what they showed
    int ops = 1 + static_cast<int>(g.below(g.chance(10) ? bigOps : 30));
    bool bulkDelete = g.chance(5);
    for (int o = 0; o < ops; o++) {
      std::string name = "bucket" + std::to_string(g.below(buckets));
      int r = static_cast<int>(g.below(100));
      if (r < 3) {
        Error e = tx->DeleteBucket(name);
        if (next.count(name)) {
          ASSERT_OK(e);
          next.erase(name);
        } else {
          ASSERT_TRUE(e.Is(ErrBucketNotFound));
        }
        continue;
      }
      auto [b, cerr] = tx->CreateBucketIfNotExists(name);
      ASSERT_OK(cerr);
      auto& m = next[name];
      if (bulkDelete || r < 35) {
        std::string k = g.key(keySpace);
        if (bulkDelete && !m.empty() && g.chance(80)) {
          auto it = m.begin();
          std::advance(it, static_cast<long>(g.below(m.size())));
          k = it->first;
        }
        ASSERT_FALSE(b->Delete(k));
        m.erase(k);
      } else if (views && r < 50 && !m.empty()) {
        // A value put from a view of the tree: another key's, or a part
        // of the key's own.
        auto it = m.begin();
        std::advance(it, static_cast<long>(g.below(m.size())));
        std::string from = it->first;
        std::string_view v;
        ASSERT_TRUE(b->Get(from, &v));
        std::string k = g.chance(50) ? from : g.key(keySpace);
        if (k == from) v = v.substr(v.size() / 3);
        std::string want(v);
        ASSERT_FALSE(b->Put(k, v));
        m[k] = want;
      } else {
        std::string k = g.key(keySpace), v = g.value(P);
        ASSERT_FALSE(b->Put(k, v));
        m[k] = v;
      }
      // Reads inside the writer see its own changes.
      if (g.chance(20) && !m.empty()) {
        auto it = m.begin();
        std::advance(it, static_cast<long>(g.below(m.size())));
        std::string_view v;
        ASSERT_TRUE(b->Get(it->first, &v)) << it->first << " tx err " << tx->Err().Message() << " root " << b->RootPage() << [&] {
          std::string all;
          // Only for the failure message: whatever the walk gathers will do.
          (void)b->ForEach([&](std::string_view k, std::string_view, bool) { all += std::string(k) + ","; return Error(); });
          return " keys " + all;
        }();
        ASSERT_EQ(v, it->second);
        if (views) held.emplace_back(v, it->second);
      }
    }
    for (const auto& [v, was] : held) ASSERT_TRUE(v == was) << "a value read earlier in the writer changed";
    if (g.chance(10)) {
      ASSERT_FALSE(tx->Rollback());
    } else {
      Error ce = tx->Commit();
      ASSERT_OK(ce);
      model = std::move(next);
    }
    tx.reset();
    expectSame(*db, model, "seed " + std::to_string(seed) + " tx " + std::to_string(t));
    if (::testing::Test::HasFatalFailure()) return;
    if (g.chance(3)) {
      ASSERT_OK(db->Close());
      db = MustOpen(f);
      expectSame(*db, model, "after reopen, tx " + std::to_string(t));
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Emptying everything leaves only free pages behind.
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    for (auto& [name, m] : model)
      if (Error e = tx.DeleteBucket(name)) return e;
    return Error();
  }));
  model.clear();
  expectSame(*db, model, "after deleting every bucket");
}

}  // namespace

TEST(Model, RandomSmallKeySpace) { runModel(1, 2000, 60, 4); }
TEST(Model, RandomLargeKeySpace) { runModel(2, 1500, 3000, 6); }
TEST(Model, RandomManyBuckets) { runModel(3, 1500, 200, 40); }
// Transactions of thousands of operations split leaves before commit.
TEST(Model, RandomBulkTransactions) { runModel(4, 300, 20000, 3, 6000); }
TEST(Model, RandomBinaryKeysAndValuesFromViews) { runModel(5, 800, 3000, 4, 2000, true); }

TEST(Model, SplitAndMergeOfOneLargeBucket) {
  TempDir d;
  auto db = MustOpen(d.File("s.db"));
  Model model;
  auto& m = model["big"];
  // Sequential then interleaved inserts, in a few transactions.
  for (int round = 0; round < 4; round++) {
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucketIfNotExists("big");
      if (err) return err;
      for (int i = round; i < 20000; i += 4) {
        char k[16];
        snprintf(k, sizeof k, "%08d", i);
        std::string v(static_cast<size_t>(i % 50), 'v');
        if (Error e = b->Put(k, v)) return e;
        m[k] = v;
      }
      return Error();
    }));
    expectSame(*db, model, "insert round " + std::to_string(round));
  }
  size_t grown = db->GetStats().hwm;
  // Delete most keys: nodes merge, the tree shrinks, pages go free.
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket("big");
    for (auto it = m.begin(); it != m.end();) {
      if (std::stoi(it->first) % 97 != 0) {
        if (Error e = b->Delete(it->first)) return e;
        it = m.erase(it);
      } else {
        ++it;
      }
    }
    return Error();
  }));
  expectSame(*db, model, "after mass delete");
  CheckReport rep = CheckDB(*db);
  EXPECT_LT(rep.reachablePages, 20u);
  EXPECT_GT(db->GetStats().freePages + db->GetStats().pendingPages, grown / 2);
  // Freed pages are reused before the file grows again.
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    Bucket* b = tx.GetBucket("big");
    for (int i = 0; i < 2000; i++) {
      std::string k = "z";
      k += std::to_string(i);
      if (Error e = b->Put(k, "x")) return e;
      m[k] = "x";
    }
    return Error();
  }));
  EXPECT_EQ(db->GetStats().hwm, grown);
  expectSame(*db, model, "after refill");
}

TEST(Model, BulkInsertInOneTransaction) {
  TempDir d;
  auto db = MustOpen(d.File("bulk.db"));
  Model model;
  auto& m = model["bulk"];
  Gen g(9);
  // Random order, reads and deletes in between, root splits before commit,
  // and a bucket made inline-sized again at the end of the same transaction.
  ASSERT_FALSE(db->Update([&](Tx& tx) {
    auto [b, err] = tx.CreateBucket("bulk");
    auto [tiny, err2] = tx.CreateBucket("tiny");
    if (err || err2) return err ? err : err2;
    for (int i = 0; i < 30000; i++) {
      std::string k = g.key(100000);
      std::string v(g.below(120), 'x');
      if (Error e = b->Put(k, v)) return e;
      m[k] = v;
      if (i % 7 == 0) {
        std::string dk = g.key(100000);
        if (Error e = b->Delete(dk)) return e;
        m.erase(dk);
      }
      if (i % 11 == 0) {
        auto it = m.lower_bound(g.key(100000));
        if (it != m.end()) {
          std::string_view got;
          if (!b->Get(it->first, &got) || got != it->second) return Error::New("lost " + it->first);
        }
      }
      if (i < 600 && (tiny->Put(k, "t"))) return Error::New("tiny put");
    }
    // Empty "tiny" again: it goes back to the inline form.
    std::vector<std::string> keys;
    if (Error e = tiny->ForEach([&](std::string_view k, std::string_view, bool) {
          keys.emplace_back(k);
          return Error();
        }))
      return e;
    for (size_t i = 1; i < keys.size(); i++)
      if (Error e = tiny->Delete(keys[i])) return e;
    model["tiny"][keys[0]] = "t";
    return Error();
  }));
  expectSame(*db, model, "after the bulk transaction");
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_TRUE(tx.GetBucket("tiny")->IsInline());
    EXPECT_FALSE(tx.GetBucket("bulk")->IsInline());
    return Error();
  }));
}

TEST(Model, NestedBucketsOpenAndCheck) {
  TempDir d;
  std::string f = d.File("n.db");
  {
    auto db = MustOpen(f);
    ASSERT_FALSE(db->Update([](Tx& tx) {
      auto [top, e1] = tx.CreateBucket("top");
      if (e1) return e1;
      auto [sub, e2] = top->CreateBucket("sub");
      if (e2) return e2;
      for (int i = 0; i < 300; i++)
        if (Error e = sub->Put("k" + std::to_string(i), std::string(20, 'x'))) return e;
      return top->Put("plain", "v");
    }));
  }
  auto db = MustOpen(f);
  CheckReport rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  EXPECT_EQ(rep.nestedBuckets, 1u);
  ASSERT_FALSE(db->View([](Tx& tx) {
    Bucket* sub = tx.GetBucket("top")->GetBucket("sub");
    EXPECT_NE(sub, nullptr);
    std::string_view v;
    EXPECT_TRUE(sub->Get("k299", &v));
    EXPECT_FALSE(tx.GetBucket("top")->Get("sub", &v)) << "a bucket is not a value";
    return Error();
  }));
  // Deleting the parent releases the nested pages too.
  ASSERT_FALSE(db->Update([](Tx& tx) { return tx.DeleteBucket("top"); }));
  rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  EXPECT_EQ(rep.reachablePages, 1u);
}

TEST(Model, EngineErrors) {
  TempDir d;
  auto db = MustOpen(d.File("e.db"));
  ASSERT_FALSE(db->Update([](Tx& tx) {
    auto [b, err] = tx.CreateBucket("b");
    EXPECT_FALSE(err);
    EXPECT_EQ(b->Put("", "v").Message(), "key required");
    EXPECT_EQ(b->Put(std::string(32769, 'k'), "v").Message(), "key too large");
    EXPECT_FALSE(b->Put(std::string(32768, 'k'), "v"));
    EXPECT_EQ(tx.CreateBucket("b").second.Message(), "bucket already exists");
    EXPECT_EQ(tx.CreateBucket("").second.Message(), "bucket name required");
    EXPECT_FALSE(b->CreateBucket("sub").second);
    EXPECT_EQ(b->Put("sub", "v").Message(), "incompatible value");
    EXPECT_EQ(b->Delete("sub").Message(), "incompatible value");
    EXPECT_EQ(b->DeleteBucket(std::string(32768, 'k')).Message(), "incompatible value");
    EXPECT_EQ(tx.DeleteBucket("nope").Message(), "bucket not found");
    return Error();
  }));
  ASSERT_FALSE(db->View([](Tx& tx) {
    EXPECT_EQ(tx.GetBucket("b")->Put("k", "v").Message(), "tx not writable");
    return Error();
  }));
  auto rep = CheckDB(*db);
  EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  ASSERT_OK(db->Close());
  EXPECT_EQ(db->Begin(false).second.Message(), "database not open");
}

TEST(Model, PutOrdersInOneTransaction) {
  // Each order crosses the range of the leaf the previous put went to in
  // its own way; splits of leaves and branches happen in between.
  const int n = 12000;
  auto key = [](int i) {
    char k[16];
    snprintf(k, sizeof k, "k%07d", i);
    return std::string(k);
  };
  struct Order {
    const char* name;
    std::function<int(int)> at;  // the i-th key put
  };
  std::vector<Order> orders = {
      {"ascending", [](int i) { return i; }},
      {"descending", [n](int i) { return n - 1 - i; }},
      {"zigzag", [n](int i) { return i % 2 ? n - 1 - i / 2 : i / 2; }},
      {"runs of 300 backwards", [](int i) { return (i / 300) * 300 + 299 - i % 300; }},
      {"strided", [n](int i) { return static_cast<int>((static_cast<int64_t>(i) * 7919) % n); }},
  };
  for (const Order& o : orders) {
    SCOPED_TRACE(o.name);
    TempDir d;
    auto db = MustOpen(d.File("o.db"));
    Model model;
    auto& m = model["b"];
    std::vector<std::string> subs;
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucket("b");
      if (err) return err;
      for (int i = 0; i < n; i++) {
        std::string k = key(o.at(i));
        std::string v = std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'v');
        if (Error e = b->Put(k, v)) return e;
        m[k] = v;
        if (i % 1000 == 500) {
          // A sub-bucket in the middle of the keys: later puts on its name fail.
          std::string sub = k + "/sub";
          if (auto [sb, se] = b->CreateBucket(sub); se) return se;
          EXPECT_TRUE(b->Put(sub, "x").Is(kvdb::ErrIncompatibleValue));
          subs.push_back(sub);
        }
        if (i % 997 == 0) {
          std::string_view got;
          EXPECT_TRUE(b->Get(k, &got));
          EXPECT_EQ(got, v);
        }
      }
      return Error();
    }));
    // Sub-buckets show up in the dump as their own buckets, not as values.
    Model got;
    ASSERT_FALSE(Dump(*db, &got));
    EXPECT_EQ(got["b"], m);
    ASSERT_FALSE(db->View([&](Tx& tx) {
      for (const std::string& sub : subs) EXPECT_NE(tx.GetBucket("b")->GetBucket(sub), nullptr) << sub;
      return Error();
    }));
    CheckReport rep = CheckDB(*db);
    EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  }
}

TEST(Model, KeysOrderBytewiseAroundTheFirstSixteenBytes) {
  // Keys a comparison of their first 16 bytes alone would misorder: zero
  // bytes against the end of a shorter key, 0x80 and 0xff bytes (unsigned
  // order), and keys that differ only after byte 16 or only in length.
  const std::string base16 = "0123456789abcdef";
  std::vector<std::string> keys = {
      "a", std::string("a\0", 2), std::string("a\0\0", 3), std::string("a\x01", 2), "ab", "a\x7f", "a\x80", "a\xff",
      std::string(15, 'z'), std::string(16, 'z'), std::string(17, 'z'), std::string(15, 'z') + '\0',
      std::string(16, 'z') + '\0', std::string(16, 'z') + std::string("\0\0", 2), base16, base16 + "0",
      base16 + "1", base16 + "0" + std::string(40, 'q'), base16 + "0" + std::string(40, 'r'), base16 + "\xff",
      base16.substr(0, 8) + std::string(8, '\0'), base16.substr(0, 8) + std::string(9, '\0'),
      base16.substr(0, 8) + std::string(8, '\0') + "x", std::string(1, '\xff'), std::string(20, '\xff'),
      std::string(1, '\0'), std::string(2, '\0'), std::string(17, '\0'), std::string(16, '\0') + '\x01',
  };
  // Enough other keys around them for splits, so the tricky ones meet as
  // branch keys as well as leaf keys.
  for (int i = 0; i < 3000; i++) keys.push_back(base16 + "n" + std::to_string(i));
  std::map<std::string, std::string> want;
  for (const std::string& k : keys) want[k] = "v" + k;
  ASSERT_EQ(want.size(), keys.size()) << "the table holds a duplicate";

  for (int seed = 0; seed < 3; seed++) {
    SCOPED_TRACE(seed);
    std::vector<std::string> order = keys;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(static_cast<uint64_t>(seed)));
    TempDir d;
    auto db = MustOpen(d.File("k.db"));
    // Half in one transaction, the rest in small ones, so the second half
    // goes into nodes read back from pages.
    ASSERT_FALSE(db->Update([&](Tx& tx) {
      auto [b, err] = tx.CreateBucket("b");
      if (err) return err;
      for (size_t i = 0; i < order.size() / 2; i++)
        if (Error e = b->Put(order[i], "v" + order[i])) return e;
      return Error();
    }));
    for (size_t at = order.size() / 2; at < order.size(); at += 50) {
      ASSERT_FALSE(db->Update([&](Tx& tx) {
        for (size_t i = at; i < std::min(order.size(), at + 50); i++)
          if (Error e = tx.GetBucket("b")->Put(order[i], "v" + order[i])) return e;
        return Error();
      }));
    }
    Model got;
    ASSERT_FALSE(Dump(*db, &got));
    EXPECT_TRUE(got["b"] == want);
    ASSERT_FALSE(db->View([&](Tx& tx) {
      Bucket* b = tx.GetBucket("b");
      std::vector<std::string> seen;
      Error e = b->ForEach([&](std::string_view k, std::string_view, bool) {
        seen.emplace_back(k);
        return Error();
      });
      auto it = want.begin();
      for (size_t i = 0; i < seen.size() && it != want.end(); i++, ++it) EXPECT_EQ(seen[i], it->first) << i;
      EXPECT_EQ(seen.size(), want.size());
      for (const std::string& k : keys) {
        std::string_view v;
        EXPECT_TRUE(b->Get(k, &v)) << k.size();
        EXPECT_EQ(v, "v" + k);
      }
      // Keys next to the stored ones are absent.
      std::string_view v;
      EXPECT_FALSE(b->Get(std::string(3, '\0'), &v));
      EXPECT_FALSE(b->Get(std::string(16, 'z') + std::string("\0\0\0", 3), &v));
      EXPECT_FALSE(b->Get(base16 + "0" + std::string(40, 'p'), &v));
      return e;
    }));
    CheckReport rep = CheckDB(*db);
    EXPECT_TRUE(rep.ok()) << Join(rep.problems);
  }
}
