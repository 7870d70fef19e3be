#include "src/kvstore/filedbpvd/db/check.h"

#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/freelist.h"

namespace kvdb {

namespace {

class Checker {
 public:
  Checker(Tx& tx, CheckReport& r) : tx_(tx), r_(r), hwm_(tx.GetMeta().hwm) {}

  void Run() {
    const Meta& m = tx_.GetMeta();
    seen_.assign(hwm_, 0);
    mark(0, 1, "meta");
    mark(1, 1, "meta");
    PageRef fl;
    if (!tx_.RawPage(m.freelist, &fl) || fl.id() != m.freelist) {
      problem("free-list page " + std::to_string(m.freelist) + " out of place");
    } else {
      mark(m.freelist, size_t{fl.overflow()} + 1, "free list");
      Freelist f;
      if (Error e = f.Read(fl, hwm_)) {
        problem("free list: " + e.Message());
      } else {
        for (pgid_t id : f.All()) mark(id, 1, "free");
        r_.freePages = f.FreeCount();
      }
    }
    walkTree(m.root, "", true);
    for (pgid_t id = kMetaPages; id < hwm_; id++)
      if (!seen_[id]) problem("page " + std::to_string(id) + " is neither reachable nor free");
  }

 private:
  // Keeps the first 100 findings and drops later ones, which bounds the report for a badly damaged
  // file.
  void problem(std::string s) {
    if (r_.problems.size() < 100) r_.problems.push_back(std::move(s));
  }

  // Claims n consecutive pages. With hwm_ 10, mark(8, 3) claims 8 and 9, reports 10 and returns
  // false. A page already claimed is reported too, but the rest of the run is still marked.
  bool mark(pgid_t id, size_t n, const char* what) {
    bool fine = true;
    for (size_t i = 0; i < n; i++) {
      pgid_t p = id + i;
      if (p >= hwm_) {
        problem(std::string(what) + " page " + std::to_string(p) + " past the high-water mark");
        return false;
      }
      if (seen_[p]) {
        problem(std::string(what) + " page " + std::to_string(p) + " also used elsewhere");
        fine = false;
      }
      seen_[p] = 1;
    }
    return fine;
  }

  // One bucket's tree. top: the top-level tree, whose entries are buckets.
  void walkTree(pgid_t root, const std::string& name, bool top) {
    // One pair for a whole bucket, passed by reference through its pages, so the last key of one
    // leaf is compared with the first of the next.
    std::string last;
    bool haveLast = false;
    walkPage(root, {}, false, {}, false, 0, name, top, last, haveLast);
  }

  void leafEntries(PageRef p, const std::string& name, bool top, std::string& last, bool& haveLast) {
    for (size_t i = 0; i < p.count(); i++) {
      std::string_view k = p.leafKey(i);
      // Keys must rise strictly, so a repeated key is reported as well. haveLast is needed because
      // an empty last could also be a real key.
      if (haveLast && !(std::string_view(last) < k)) problem("bucket " + name + ": keys out of order across pages");
      last.assign(k);
      haveLast = true;
      if (p.leafFlags(i) & kBucketLeafFlag) {
        if (!top) r_.nestedBuckets++;
        // Nested buckets are named by path: "b" inside "a" is reported as "a/b".
        walkBucketValue(p.leafValue(i), top ? std::string(k) : name + "/" + std::string(k), top);
      } else if (top) {
        problem("top-level tree holds a plain value under " + std::string(k));
      } else {
        r_.keysPerBucket[name]++;
      }
    }
  }

  void walkBucketValue(std::string_view v, const std::string& name, bool fromTop) {
    if (fromTop) r_.keysPerBucket[name];  // present even when empty
    if (v.size() < kBucketHeaderSize) {
      problem("bucket " + name + ": value too short");
      return;
    }
    const uint8_t* d = reinterpret_cast<const uint8_t*>(v.data());
    pgid_t root = Load64(d + buckethdr::kRoot);
    if (root != 0) {
      if (v.size() != kBucketHeaderSize) problem("bucket " + name + ": paged bucket with an inline image");
      walkTree(root, name, false);
      return;
    }
    const uint8_t* img = d + kBucketHeaderSize;
    size_t len = v.size() - kBucketHeaderSize;
    if (const char* bad = ValidateNodePage(img, len)) {
      problem("inline bucket " + name + ": " + bad);
      return;
    }
    PageRef p{img, len};
    if (!p.isLeaf() || p.id() != 0 || p.overflow() != 0) {
      problem("inline bucket " + name + ": bad header");
      return;
    }
    std::string last;
    bool haveLast = false;
    for (size_t i = 0; i < p.count(); i++)
      if (p.leafFlags(i) & kBucketLeafFlag) problem("inline bucket " + name + " holds a bucket");
    leafEntries(p, name, false, last, haveLast);
  }

  void walkPage(pgid_t id, std::string_view lo, bool hasLo, std::string_view hi, bool hasHi, int depth,
                const std::string& name, bool top, std::string& last, bool& haveLast) {
    if (depth > 64) {
      problem("bucket " + name + ": tree too deep");
      return;
    }
    PageRef p;
    if (id < kMetaPages || !tx_.RawPage(id, &p)) {
      problem("bucket " + name + ": page " + std::to_string(id) + " outside the data");
      return;
    }
    if (p.id() != id) problem("page " + std::to_string(id) + " holds id " + std::to_string(p.id()));
    if (const char* bad = ValidateNodePage(p.data, p.len)) {
      problem("page " + std::to_string(id) + ": " + bad);
      return;
    }
    if (!mark(id, size_t{p.overflow()} + 1, "tree")) return;
    r_.reachablePages += size_t{p.overflow()} + 1;
    size_t n = p.count();
    if (n > 0) {
      if (hasLo && p.key(0) < lo) problem("page " + std::to_string(id) + ": key below its branch key");
      if (hasHi && !(p.key(n - 1) < hi)) problem("page " + std::to_string(id) + ": key beyond its next branch key");
    }
    if (p.isLeaf()) {
      leafEntries(p, name, top, last, haveLast);
      return;
    }
    for (size_t i = 0; i < n; i++) {
      bool nh = i + 1 < n;
      walkPage(p.branchChild(i), p.branchKey(i), true, nh ? p.branchKey(i + 1) : hi, nh || hasHi, depth + 1, name,
               top, last, haveLast);
    }
  }

  Tx& tx_;
  CheckReport& r_;
  pgid_t hwm_;
  std::vector<uint8_t> seen_;
};

}  // namespace

CheckReport Check(Tx& tx) {
  CheckReport r;
  Checker(tx, r).Run();
  return r;
}

Error CheckFile(const std::string& path) {
  auto [db, err] = DB::Open(path);
  if (err) return err;
  CheckReport r;
  // The callback returns no error of its own, so e can only come from View; the findings travel
  // out through r.
  Error e = db->View([&](Tx& tx) {
    r = Check(tx);
    return Error{};
  });
  if (e) return e;
  // Only the first finding is returned; callers that want the full list use Check.
  if (!r.ok()) return Error::Wrap(r.problems.front(), ErrCorrupt);
  return {};
}

}  // namespace kvdb
