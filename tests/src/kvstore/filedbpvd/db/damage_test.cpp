// Damaged files: bytes changed in metas, page headers, element tables,
// inline buckets and the free list must give errors, never a crash and
// never data that was not written.
#include <algorithm>
#include <iostream>
#include <set>
#include <tuple>

#include "tests/support/kvdb_helpers.h"

using namespace kvdb;
using namespace testsupport;

namespace {

using Triple = std::tuple<std::string, std::string, std::string>;

struct Spot {
  size_t off;
  bool checkData;  // false for sizes of a page's last entry, which no layout rule can verify
};

struct Fixture {
  std::vector<uint8_t> bytes;
  std::set<Triple> written;  // every (bucket, key, value) ever stored
  std::vector<Spot> spots;
  uint32_t P;
};

void addPage(Fixture& fx, pgid_t id, std::set<pgid_t>& seen);

void addImage(Fixture& fx, size_t base, size_t len, std::set<pgid_t>& seen) {
  PageRef p{fx.bytes.data() + base, len};
  for (size_t i = 0; i < 16; i++) fx.spots.push_back({base + i, true});
  size_t n = p.count();
  for (size_t e = 0; e < n; e++) {
    for (size_t i = 0; i < 16; i++) {
      bool sizeField = p.isLeaf() ? i >= 8 : (i >= 4 && i < 8);
      fx.spots.push_back({base + 16 + e * 16 + i, !(sizeField && e + 1 == n)});
    }
    if (p.isLeaf() && (p.leafFlags(e) & kBucketLeafFlag)) {
      std::string_view v = p.leafValue(e);
      size_t voff = static_cast<size_t>(reinterpret_cast<const uint8_t*>(v.data()) - fx.bytes.data());
      pgid_t root = Load64(reinterpret_cast<const uint8_t*>(v.data()));
      // A paged bucket's root id that names another sound tree cannot be
      // told from the real one (pages carry no checksums).
      for (size_t i = 0; i < 8; i++) fx.spots.push_back({voff + i, root == 0});
      if (root == 0) {
        addImage(fx, voff + 16, v.size() - 16, seen);
      } else {
        addPage(fx, root, seen);
      }
    }
    if (!p.isLeaf()) addPage(fx, p.branchChild(e), seen);
  }
}

void addPage(Fixture& fx, pgid_t id, std::set<pgid_t>& seen) {
  if (!seen.insert(id).second) return;
  size_t base = id * fx.P;
  size_t len = (size_t{Load32(fx.bytes.data() + base + 12)} + 1) * fx.P;
  addImage(fx, base, len, seen);
}

Fixture build(const std::string& path) {
  Fixture fx;
  {
    auto db = MustOpen(path);
    fx.P = db->PageSize();
    // Distinct key spaces per bucket, as in the real store.
    for (int round = 0; round < 6; round++) {
      EXPECT_FALSE(db->Update([&](Tx& tx) {
        for (int b = 0; b < 5; b++) {
          std::string name = "bucket" + std::to_string(b);
          auto [bk, err] = tx.CreateBucketIfNotExists(name);
          if (err) return err;
          int n = b < 2 ? 3 : 60;  // two stay inline
          for (int i = 0; i < n; i++) {
            std::string k = name + "-key" + std::to_string(i * 13 % 97);
            std::string v(size_t(i % 17 == 0 && b == 4 ? 5000 : 10 + (i * 7 + round) % 90), char('a' + round));
            Error e;
            if ((i + round) % 5 == 0) {
              e = bk->Delete(k);
            } else {
              e = bk->Put(k, v);
              fx.written.insert({name, k, v});
            }
            if (e) return e;
          }
        }
        return Error();
      }));
    }
  }
  fx.bytes = ReadAll(path);
  for (int m = 0; m < 2; m++)
    for (size_t i = 0; i < 80; i++) fx.spots.push_back({m * size_t{fx.P} + i, true});
  Meta a = Meta::Decode(fx.bytes.data() + 16), b = Meta::Decode(fx.bytes.data() + fx.P + 16);
  Meta cur = b.txid > a.txid ? b : a;
  std::set<pgid_t> seen;
  addPage(fx, cur.root, seen);
  size_t fl = cur.freelist * fx.P;
  size_t nfree = Load16(fx.bytes.data() + fl + 10);
  for (size_t i = 0; i < 16 + 8 * std::min<size_t>(nfree, 40); i++) fx.spots.push_back({fl + i, true});
  return fx;
}

}  // namespace

TEST(Damage, FlippedStructureNeverCrashesOrInventsData) {
  TempDir d;
  Fixture fx = build(d.File("base.db"));
  ASSERT_GT(fx.spots.size(), 500u);
  const uint8_t masks[] = {0x01, 0x80, 0xff, 0x10, 0x04, 0x40};
  const std::string f = d.File("bad.db");
  size_t variants = 0, opened = 0, clean = 0;
  for (size_t s = 0; s < fx.spots.size(); s++) {
    for (int mi = 0; mi < 2; mi++) {
      const Spot& spot = fx.spots[s];
      uint8_t mask = masks[(s + size_t(mi) * 3) % 6];
      std::vector<uint8_t> b = fx.bytes;
      b[spot.off] ^= mask;
      WriteAll(f, b);
      variants++;
      SCOPED_TRACE("byte " + std::to_string(spot.off) + " ^ " + std::to_string(mask));
      auto [db, err] = DB::Open(f);
      if (err) continue;
      opened++;
      // Everything readable must be something that was written.
      Model got;
      Error de = Dump(*db, &got);
      if (!de && spot.checkData) {
        for (auto& [bucket, kv] : got)
          for (auto& [k, v] : kv) ASSERT_TRUE(fx.written.count({bucket, k, v})) << bucket << "/" << k;
      }
      Error ge = db->View([&](Tx& tx) {
        for (auto& [bucket, k, v] : fx.written) {
          Bucket* bk = tx.GetBucket(bucket);
          std::string_view val;
          if (bk && bk->Get(k, &val) && spot.checkData) {
            EXPECT_TRUE(fx.written.count({bucket, k, std::string(val)})) << bucket << "/" << k;
          }
        }
        return tx.Err();
      });
      CheckReport rep = CheckDB(*db);
      if (!de && !ge && rep.ok()) clean++;
      // Writing to a damaged file fails or succeeds, but never crashes:
      // either result will do.
      (void)db->Update([](Tx& tx) {
        auto [bk, e] = tx.CreateBucketIfNotExists("bucket3");
        if (e) return e;
        if (Error pe = bk->Put("bucket3-new", "v")) return pe;
        return bk->Delete("bucket3-key13");
      });
      if (HasFatalFailure()) return;
    }
  }
  // Most changes are caught: many files refuse to open or report damage.
  EXPECT_GT(variants, 1000u);
  EXPECT_LT(clean, variants / 2) << "opened " << opened;
  std::cout << variants << " damaged files, " << opened << " opened, " << clean << " read without complaint\n";
}

TEST(Damage, OutOfRangeStructures) {
  // Hand-made damage of each kind the reader must refuse.
  TempDir d;
  const std::string f = d.File("x.db");
  {
    auto db = MustOpen(f);
    ASSERT_FALSE(db->Update([](Tx& tx) {
      auto [b, e] = tx.CreateBucket("b");
      if (e) return e;
      for (int i = 0; i < 200; i++)
        if (Error pe = b->Put(std::to_string(1000 + i), std::string(50, 'x'))) return pe;
      return Error();
    }));
  }
  std::vector<uint8_t> good = ReadAll(f);
  const uint32_t P = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  Meta a = Meta::Decode(good.data() + 16), c = Meta::Decode(good.data() + P + 16);
  Meta cur = c.txid > a.txid ? c : a;
  const size_t curMeta = (c.txid > a.txid ? P : 0) + 16;
  // The bucket "b" is paged; find its root (a branch) from the top-level leaf.
  PageRef top{good.data() + cur.root * P, P};
  pgid_t broot = Load64(reinterpret_cast<const uint8_t*>(top.leafValue(0).data()));
  PageRef br{good.data() + broot * P, P};
  ASSERT_EQ(br.flags(), kBranchPage);
  const size_t brOff = broot * P;
  pgid_t leaf0 = br.branchChild(0);

  auto resum = [&](std::vector<uint8_t>& b) {
    Meta m = Meta::Decode(b.data() + curMeta);
    m.Encode(b.data() + curMeta);
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
  };
  std::vector<Case> cases = {
      {"branch child is a meta page", [&](auto& b) { Store64(b.data() + brOff + 16 + 8, 1); }},
      {"branch child past high-water mark", [&](auto& b) { Store64(b.data() + brOff + 16 + 8, cur.hwm + 5); }},
      {"branch child is the free list", [&](auto& b) { Store64(b.data() + brOff + 16 + 8, cur.freelist); }},
      {"branch child points at itself", [&](auto& b) { Store64(b.data() + brOff + 16 + 8, broot); }},
      {"second child is the first", [&](auto& b) { Store64(b.data() + brOff + 32 + 8, leaf0); }},
      {"page type meta in a tree", [&](auto& b) { Store16(b.data() + leaf0 * P + 8, kMetaPage); }},
      {"overflow past high-water mark", [&](auto& b) { Store32(b.data() + leaf0 * P + 12, 1000000); }},
      {"count beyond the page", [&](auto& b) { Store16(b.data() + leaf0 * P + 10, 4000); }},
      {"key position outside the page", [&](auto& b) { Store32(b.data() + leaf0 * P + 16 + 4, 1u << 30); }},
      {"value size outside the page", [&](auto& b) { Store32(b.data() + leaf0 * P + 16 + 12, 1u << 30); }},
      {"meta root past the end (both metas)", [&](auto& b) {
         for (size_t m : {size_t{16}, size_t{P} + 16}) {
           Store64(b.data() + m + 16, Meta::Decode(b.data() + m).hwm + 100);
           Meta x = Meta::Decode(b.data() + m);
           x.Encode(b.data() + m);
         }
       }},
      {"free list longer than its page", [&](auto& b) {
         Store16(b.data() + cur.freelist * P + 10, 0xFFFF);
         Store64(b.data() + cur.freelist * P + 16, uint64_t{1} << 40);
       }},
      {"free list names a meta page", [&](auto& b) {
         Store16(b.data() + cur.freelist * P + 10, 1);
         Store64(b.data() + cur.freelist * P + 16, 1);
       }},
      {"high-water mark beyond the file", [&](auto& b) {
         Store64(b.data() + curMeta + 40, cur.hwm + 1000);
         resum(b);
       }},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<uint8_t> b = good;
    cs.damage(b);
    WriteAll(f, b);
    auto [db, err] = DB::Open(f);
    if (err) continue;  // refused at open
    Model got;
    Error e = Dump(*db, &got);
    CheckReport rep = CheckDB(*db);
    EXPECT_TRUE(e || !rep.ok()) << "damage went unnoticed";
    if (!e) {
      // Whatever was read is still only written data.
      for (auto& [k, v] : got["b"]) EXPECT_EQ(v, std::string(50, 'x'));
    }
  }
}

TEST(Damage, DamageThatWouldFreeALivePageIsRefused) {
  // Damage that reads fine but would have a commit list a page as free
  // while a tree still uses it (or list it twice): the next commits would
  // hand that page out again and overwrite what a bucket reads. The file
  // is refused at open, or the commit fails, and the file stays as it was.
  TempDir d;
  const std::string f = d.File("x.db");
  auto fill = [](Tx& tx, const char* name, char fillChar) {
    auto [b, e] = tx.CreateBucketIfNotExists(name);
    if (e) return e;
    for (int i = 0; i < 200; i++)
      if (Error pe = b->Put(std::to_string(1000 + i), std::string(50, fillChar))) return pe;
    return Error();
  };
  {
    auto db = MustOpen(f);
    ASSERT_FALSE(db->Update([&](Tx& tx) { return fill(tx, "a", 'a'); }));
    ASSERT_FALSE(db->Update([&](Tx& tx) { return fill(tx, "b", 'b'); }));
    // Rewrites a's first leaf: its old page is free now, before a's second leaf.
    ASSERT_FALSE(db->Update([&](Tx& tx) { return tx.GetBucket("a")->Put("1000", std::string(50, 'a')); }));
  }
  const std::vector<uint8_t> good = ReadAll(f);
  const uint32_t P = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  Meta m0 = Meta::Decode(good.data() + 16), m1 = Meta::Decode(good.data() + P + 16);
  const Meta cur = m1.txid > m0.txid ? m1 : m0;
  const size_t curMeta = (m1.txid > m0.txid ? P : 0) + 16;
  PageRef top{good.data() + cur.root * P, P};
  ASSERT_EQ(top.count(), 2);
  ASSERT_EQ(top.leafKey(0), "a");
  auto rootOf = [&](size_t i) { return Load64(reinterpret_cast<const uint8_t*>(top.leafValue(i).data())); };
  const pgid_t aRoot = rootOf(0);
  const size_t bRootAt = static_cast<size_t>(reinterpret_cast<const uint8_t*>(top.leafValue(1).data()) - good.data());
  PageRef br{good.data() + aRoot * P, P};
  ASSERT_EQ(br.flags(), kBranchPage);
  ASSERT_GE(br.count(), 3);
  // a's second and third leaves lie side by side, and the page before the
  // second is free.
  const pgid_t leaf1 = br.branchChild(1);
  ASSERT_EQ(br.branchChild(2), leaf1 + 1);
  const std::string inLeaf1 = std::string(br.branchKey(1)) + "x";
  std::vector<pgid_t> freeIds;
  {
    PageRef fl{good.data() + cur.freelist * P, P};
    for (size_t i = 0; i < fl.count(); i++) freeIds.push_back(Load64(fl.data + 16 + 8 * i));
  }
  ASSERT_TRUE(std::count(freeIds.begin(), freeIds.end(), leaf1 - 1));
  auto writeFreelist = [&](std::vector<uint8_t>& b, pgid_t at, uint32_t overflow, std::vector<pgid_t> ids) {
    std::sort(ids.begin(), ids.end());
    uint8_t* p = b.data() + at * P;
    std::memset(p, 0, P);
    WritePageHeader(p, at, kFreelistPage, static_cast<uint16_t>(ids.size()), overflow);
    for (size_t i = 0; i < ids.size(); i++) Store64(p + 16 + 8 * i, ids[i]);
  };

  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::function<Error(Tx&)> change;
  };
  auto putLeaf1 = [&](Tx& tx) { return tx.GetBucket("a")->Put(inLeaf1, "new"); };
  auto putB = [](Tx& tx) { return tx.GetBucket("b")->Put("1000", "new"); };
  std::vector<Case> cases = {
      {"a leaf's run also claims the next leaf", [&](auto& b) { Store32(b.data() + leaf1 * P + 12, 1); }, putLeaf1},
      {"the free list lists a live leaf",
       [&](auto& b) {
         std::vector<pgid_t> ids = freeIds;
         ids.push_back(leaf1);
         writeFreelist(b, cur.freelist, 0, ids);
       },
       putLeaf1},
      {"two buckets share one tree", [&](auto& b) { Store64(b.data() + bRootAt, aRoot); },
       [&](Tx& tx) {
         if (Error e = putLeaf1(tx)) return e;
         return tx.GetBucket("b")->Put("1000", "new");
       }},
      {"the free list's run also claims a live leaf",
       [&](auto& b) {
         // The list moved to the free page before the leaf, its run two pages.
         std::vector<pgid_t> ids;
         for (pgid_t id : freeIds)
           if (id != leaf1 - 1) ids.push_back(id);
         ids.push_back(cur.freelist);
         writeFreelist(b, leaf1 - 1, 1, ids);
         Meta m = Meta::Decode(b.data() + curMeta);
         m.freelist = leaf1 - 1;
         m.Encode(b.data() + curMeta);
       },
       putB},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    std::vector<uint8_t> b = good;
    cs.damage(b);
    WriteAll(f, b);
    {
      auto [db, err] = DB::Open(f);
      if (err) {
        EXPECT_TRUE(err.Is(ErrCorrupt)) << err.Message();
      } else {
        Error e = db->Update(cs.change);
        EXPECT_TRUE(e.Is(ErrCorrupt)) << "commit gave [" << e.Message() << "]";
      }
    }
    EXPECT_TRUE(ReadAll(f) == b) << "the file changed";
  }
}
