#include "tests/support/pagefile/reader.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tests/support/pagefile/bytes.h"

namespace testsupport::pagefile {

namespace {

std::string hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 40)) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  if (s.size() > 40) out += "...";
  return "\"" + out + "\"";
}

struct Elem {
  uint32_t flags = 0;
  std::string key, value;
  uint64_t child = 0;
};

class Reader {
 public:
  Reader(const std::string& f, const ReadOptions& o, ReadResult& r)
      : f_(f), d_(reinterpret_cast<const uint8_t*>(f.data())), o_(o), r_(r) {}

  void Run() {
    r_.fileSize = f_.size();
    if (f_.empty()) return fatal("empty file");
    uint32_t P = o_.osPageSize;
    if (f_.size() >= 80) {
      MetaRec m0 = DecodeMeta(d_ + 16);
      if (MetaFault(m0, d_ + 16).empty()) P = m0.pageSize;
    }
    if (P < 128 || (P & (P - 1)) != 0) return fatal("unusable page size " + std::to_string(P));
    P_ = P;
    r_.pageSize = P;
    if (f_.size() < 2ull * P) return fatal("file size too small");
    MetaRec m[2];
    std::string fault[2];
    for (int i = 0; i < 2; i++) {
      m[i] = DecodeMeta(d_ + i * P + 16);
      fault[i] = MetaFault(m[i], d_ + i * P + 16);
    }
    if (!fault[0].empty() && !fault[1].empty()) return fatal(fault[0]);
    int cur = fault[0].empty() ? 0 : 1;
    if (fault[0].empty() && fault[1].empty() && m[1].txid > m[0].txid) cur = 1;
    r_.metaPage = cur;
    r_.meta = m[cur];
    r_.other = m[1 - cur];
    r_.otherValid = fault[1 - cur].empty();
    for (int i = 0; i < 2; i++) {
      if (!fault[i].empty()) {
        error("meta page " + std::to_string(i) + ": " + fault[i]);
        continue;
      }
      checkMetaPage(i, m[i]);
    }
    if (r_.meta.txid % 2 != static_cast<uint64_t>(cur))
      note("current meta (txid " + std::to_string(r_.meta.txid) + ") lies in page " + std::to_string(cur) +
           ", not in page txid % 2");
    if (r_.otherValid && r_.meta.txid > 0 && r_.other.txid + 1 != r_.meta.txid)
      note("meta txids " + std::to_string(r_.meta.txid) + " and " + std::to_string(r_.other.txid) +
           " are not consecutive");

    MetaRec use = o_.useMeta ? *o_.useMeta : r_.meta;
    hwm_ = use.hwm;
    if (hwm_ < 2) return fatal("high-water mark " + std::to_string(hwm_) + " below 2");
    if (hwm_ * P > f_.size())
      error("file of " + std::to_string(f_.size()) + " bytes is shorter than the high-water mark " +
            std::to_string(hwm_) + " x " + std::to_string(P));
    r_.reachable.insert(0);
    r_.reachable.insert(1);
    readFreelist(use.freelist);
    walkTop(use.root);
    for (uint64_t id : r_.freePages)
      if (r_.reachable.count(id)) error("page " + std::to_string(id) + " is both in use and listed as free");
    for (uint64_t id = 2; id < hwm_; id++)
      if (!r_.reachable.count(id) && !r_.freePages.count(id))
        error("page " + std::to_string(id) + " is neither reachable nor free (leaked)");
  }

 private:
  void fatal(const std::string& s) { r_.fatal = s; }
  void error(const std::string& s) { r_.errors.push_back(s); }
  void note(const std::string& s) { r_.notes.push_back(s); }
  std::string at(uint64_t off) { return "offset " + std::to_string(off) + " (" + hex(off) + ")"; }

  void checkMetaPage(int i, const MetaRec& m) {
    const uint8_t* p = d_ + i * P_;
    uint64_t base = static_cast<uint64_t>(i) * P_;
    if (u64(p) != static_cast<uint64_t>(i)) error(at(base) + ": meta page id " + std::to_string(u64(p)));
    if (u16(p + 8) != kMetaFlag) error(at(base + 8) + ": meta page flags " + hex(u16(p + 8)) + ", expected 0x4");
    if (u16(p + 10) != 0) error(at(base + 10) + ": meta page count " + std::to_string(u16(p + 10)));
    if (u32(p + 12) != 0) error(at(base + 12) + ": meta page overflow " + std::to_string(u32(p + 12)));
    if (m.pageSize != P_)
      error(at(base + 24) + ": meta page size " + std::to_string(m.pageSize) + ", file read with " +
            std::to_string(P_));
    if (m.flags != 0) error(at(base + 28) + ": meta flags " + hex(m.flags) + ", expected 0");
    if (m.sequence != 0) note(at(base + 40) + ": root bucket sequence " + std::to_string(m.sequence));
    if (m.checksum == 0) note(at(base + 72) + ": meta checksum is 0 (accepted unchecked)");
    if (m.root < 2 || m.root >= m.hwm) error(at(base + 32) + ": meta root " + std::to_string(m.root) + " outside [2, hwm)");
    if (m.freelist < 2 || m.freelist >= m.hwm)
      error(at(base + 48) + ": meta free list " + std::to_string(m.freelist) + " outside [2, hwm)");
    checkZero(base, 80, P_, "meta page");
  }

  // Bytes [from, to) of the region starting at file offset base must be zero.
  void checkZero(uint64_t base, size_t from, size_t to, const std::string& what) {
    for (size_t k = from; k < to; k++) {
      if (d_[base + k] != 0) {
        error(at(base + k) + ": unused byte of " + what + " is " + hex(d_[base + k]) + ", expected 0");
        return;
      }
    }
  }

  // The header of page id, checked; nullptr when it can't be read.
  const uint8_t* pageAt(uint64_t id, const std::string& what) {
    if (id < 2 || id >= hwm_) {
      error(what + " names page " + std::to_string(id) + " outside [2, hwm " + std::to_string(hwm_) + ")");
      return nullptr;
    }
    if ((id + 1) * P_ > f_.size()) {
      error(what + " names page " + std::to_string(id) + " beyond the file's end");
      return nullptr;
    }
    const uint8_t* p = d_ + id * P_;
    if (u64(p) != id)
      error(at(id * P_) + ": page id field " + std::to_string(u64(p)) + ", expected " + std::to_string(id));
    return p;
  }

  bool markRun(uint64_t id, uint32_t overflow, const std::string& what) {
    bool ok = true;
    for (uint64_t k = 0; k <= overflow; k++) {
      uint64_t pg = id + k;
      if (pg >= hwm_ || (pg + 1) * P_ > f_.size()) {
        error(what + " page " + std::to_string(id) + " with overflow " + std::to_string(overflow) +
              " runs past the high-water mark or the file");
        return false;
      }
      if (!r_.reachable.insert(pg).second) {
        error("page " + std::to_string(pg) + " is reached twice (" + what + " page " + std::to_string(id) + ")");
        ok = false;
      }
    }
    return ok;
  }

  void readFreelist(uint64_t id) {
    const uint8_t* p = pageAt(id, "meta");
    if (!p) return;
    uint64_t base = id * P_;
    uint16_t flags = u16(p + 8);
    if (flags != kFreelist) {
      error(at(base + 8) + ": free-list page flags " + hex(flags) + ", expected 0x10");
      return;
    }
    uint32_t overflow = u32(p + 12);
    if (!markRun(id, overflow, "free-list")) return;
    uint64_t runBytes = static_cast<uint64_t>(overflow + 1) * P_;
    uint16_t count = u16(p + 10);
    uint64_t n = count;
    size_t start = 16;
    if (count == 0xFFFF) {
      r_.longFreelist = true;
      n = u64(p + 16);
      start = 24;
      if (n < 0xFFFF) error(at(base + 16) + ": long-form free list with N = " + std::to_string(n) + " < 65535");
    }
    r_.freelistCount = n;
    uint64_t size = start + 8 * n;
    if (size > runBytes) {
      error(at(base + 10) + ": free list of " + std::to_string(n) + " ids does not fit its run of " +
            std::to_string(overflow + 1) + " pages");
      return;
    }
    if (overflow != size / P_)
      note(at(base + 12) + ": free-list overflow " + std::to_string(overflow) + ", size " + std::to_string(size) +
           " bytes gives " + std::to_string(size / P_) +
           (overflow == size / P_ + 1 ? " (free-list run one page longer)" : " (free-list run far longer)"));
    uint64_t prev = 0;
    for (uint64_t k = 0; k < n; k++) {
      uint64_t pg = u64(p + start + 8 * k);
      if (k > 0 && pg <= prev)
        error(at(base + start + 8 * k) + ": free id " + std::to_string(pg) + " not above " + std::to_string(prev));
      if (pg < 2 || pg >= hwm_) error(at(base + start + 8 * k) + ": free id " + std::to_string(pg) + " outside [2, hwm)");
      r_.freePages.insert(pg);
      prev = pg;
    }
    checkZero(base, size, runBytes, "free-list run");
  }

  // Elements of a leaf or branch image at p (file offset base), `avail` bytes.
  bool parseElems(const uint8_t* p, uint64_t base, size_t avail, bool leaf, std::vector<Elem>& out,
                  size_t* used) {
    uint16_t count = u16(p + 10);
    if (16 + 16ull * count > avail) {
      error(at(base + 10) + ": " + std::to_string(count) + " elements do not fit the page");
      return false;
    }
    uint64_t expectPos = 16ull * count;
    size_t end = 16 + 16ull * count;
    for (uint16_t i = 0; i < count; i++) {
      const uint8_t* e = p + 16 + 16 * i;
      uint64_t eoff = base + 16 + 16ull * i;
      Elem el;
      uint32_t pos, ksz, vsz = 0;
      if (leaf) {
        el.flags = u32(e);
        pos = u32(e + 4);
        ksz = u32(e + 8);
        vsz = u32(e + 12);
        if (el.flags != 0 && el.flags != kBucketValue)
          error(at(eoff) + ": leaf element flags " + hex(el.flags) + ", expected 0 or 1");
      } else {
        pos = u32(e);
        ksz = u32(e + 4);
        el.child = u64(e + 8);
      }
      if (pos != expectPos)
        error(at(eoff + (leaf ? 4 : 0)) + ": element " + std::to_string(i) + " position " + std::to_string(pos) +
              ", expected " + std::to_string(expectPos));
      if (ksz == 0) error(at(eoff + (leaf ? 8 : 4)) + ": element " + std::to_string(i) + " has an empty key");
      if (ksz > 32768) error(at(eoff + (leaf ? 8 : 4)) + ": key of " + std::to_string(ksz) + " bytes");
      uint64_t kstart = 16ull + 16ull * i + pos;
      if (kstart + ksz + vsz > avail) {
        error(at(eoff) + ": element " + std::to_string(i) + " key/value run past its page");
        return false;
      }
      el.key.assign(reinterpret_cast<const char*>(p + kstart), ksz);
      el.value.assign(reinterpret_cast<const char*>(p + kstart + ksz), vsz);
      if (!out.empty() && !(out.back().key < el.key))
        error(at(eoff) + ": key " + printable(el.key) + " not above the previous " + printable(out.back().key));
      end = std::max<size_t>(end, kstart + ksz + vsz);
      expectPos = expectPos + ksz + vsz - 16;
      out.push_back(std::move(el));
    }
    *used = end;
    return true;
  }

  struct TreeWalk {
    std::vector<std::string> path;
    bool top = false;
    Entries* entries = nullptr;
    BucketInfo* info = nullptr;
    std::string lastKey;
    bool haveLast = false;
  };

  void walkTop(uint64_t root) {
    TreeWalk w;
    w.top = true;
    std::string first;
    walkNode(root, w, 0, nullptr, nullptr, &first, "meta root");
  }

  // Walks the node at id; keys must lie in [lo, hi). Stores its first key.
  void walkNode(uint64_t id, TreeWalk& w, int depth, const std::string* lo, const std::string* hi,
                std::string* firstKey, const std::string& what) {
    if (depth > 64) return error("tree deeper than 64 levels at page " + std::to_string(id));
    const uint8_t* p = pageAt(id, what);
    if (!p) return;
    uint64_t base = id * P_;
    uint16_t flags = u16(p + 8);
    if (flags != kBranch && flags != kLeaf) {
      error(at(base + 8) + ": page " + std::to_string(id) + " in a tree has flags " + hex(flags) +
            ", neither branch nor leaf");
      return;
    }
    uint32_t overflow = u32(p + 12);
    if (!markRun(id, overflow, flags == kLeaf ? "leaf" : "branch")) return;
    (flags == kLeaf ? r_.leafPages : r_.branchPages)++;
    if (w.info) (flags == kLeaf ? w.info->leafPages : w.info->branchPages)++;
    r_.maxDepth = std::max<size_t>(r_.maxDepth, static_cast<size_t>(depth));
    size_t avail = static_cast<size_t>(overflow + 1) * P_;
    std::vector<Elem> els;
    size_t used = 0;
    if (!parseElems(p, base, avail, flags == kLeaf, els, &used)) return;
    checkZero(base, used, avail, "page " + std::to_string(id));
    if (overflow != used / P_)
      note(at(base + 12) + ": page " + std::to_string(id) + " overflow " + std::to_string(overflow) + " for " +
           std::to_string(used) + " bytes, expected " + std::to_string(used / P_));
    if (!els.empty()) *firstKey = els.front().key;
    for (auto& e : els) {
      if (lo && e.key < *lo)
        error("page " + std::to_string(id) + ": key " + printable(e.key) + " below its branch key " + printable(*lo));
      if (hi && !(e.key < *hi))
        error("page " + std::to_string(id) + ": key " + printable(e.key) + " not below the next branch key " +
              printable(*hi));
    }
    if (flags == kLeaf) {
      for (auto& e : els) leafEntry(e, w, base);
      return;
    }
    if (els.empty()) return error(at(base + 10) + ": branch page " + std::to_string(id) + " without elements");
    for (size_t i = 0; i < els.size(); i++) {
      std::string childFirst;
      const std::string* nlo = &els[i].key;
      const std::string* nhi = i + 1 < els.size() ? &els[i + 1].key : hi;
      walkNode(els[i].child, w, depth + 1, nlo, nhi, &childFirst, "branch page " + std::to_string(id));
      if (childFirst != els[i].key)
        note("branch page " + std::to_string(id) + " element " + std::to_string(i) + " key " + printable(els[i].key) +
             " differs from its child's first key " + printable(childFirst));
    }
  }

  void leafEntry(const Elem& e, TreeWalk& w, uint64_t base) {
    if (w.haveLast && !(w.lastKey < e.key))
      error("key " + printable(e.key) + " out of order after " + printable(w.lastKey) + " across leaves");
    w.lastKey = e.key;
    w.haveLast = true;
    if (w.info) w.info->leafBytes += 16 + e.key.size() + e.value.size();
    if (w.top) {
      if (e.flags != kBucketValue) return error("top-level key " + printable(e.key) + " holds a plain value");
      if (e.key.empty()) return;
      auto& entries = r_.content[e.key];
      auto& info = r_.buckets[e.key];
      openBucket(e.value, {e.key}, entries, info);
      return;
    }
    if (e.flags == kBucketValue) {
      if (w.info) w.info->hasSubBucket = true;
      std::vector<std::string> path = w.path;
      path.push_back(e.key);
      BucketInfo info;
      openBucket(e.value, path, r_.nested[path], info);
      return;
    }
    (*w.entries)[e.key] = e.value;
  }

  void openBucket(const std::string& v, const std::vector<std::string>& path, Entries& entries, BucketInfo& info) {
    std::string name = printable(path.back());
    if (v.size() < 16) return error("bucket " + name + ": value of " + std::to_string(v.size()) + " bytes");
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.data());
    info.root = u64(p);
    uint64_t seq = u64(p + 8);
    if (seq != 0) note("bucket " + name + ": sequence " + std::to_string(seq));
    TreeWalk w;
    w.path = path;
    w.entries = &entries;
    w.info = &info;
    info.leafBytes = 16;
    if (info.root != 0) {
      info.isInline = false;
      if (v.size() != 16) error("bucket " + name + ": paged bucket value of " + std::to_string(v.size()) + " bytes");
      std::string first;
      walkNode(info.root, w, 0, nullptr, nullptr, &first, "bucket " + name);
      if (!info.hasSubBucket && info.leafBytes <= P_ / 4)
        note("bucket " + name + " is paged though it would fit inline (" + std::to_string(info.leafBytes) + " bytes)");
      return;
    }
    info.isInline = true;
    info.inlineSize = v.size();
    info.inlineValue = v;
    if (v.size() < 32) return error("inline bucket " + name + ": value of " + std::to_string(v.size()) + " bytes");
    const uint8_t* img = p + 16;
    if (u64(img) != 0) error("inline bucket " + name + ": image page id " + std::to_string(u64(img)));
    if (u16(img + 8) != kLeaf) error("inline bucket " + name + ": image flags " + hex(u16(img + 8)));
    if (u32(img + 12) != 0) error("inline bucket " + name + ": image overflow " + std::to_string(u32(img + 12)));
    std::vector<Elem> els;
    size_t used = 0;
    // Offsets in messages are relative to the bucket value.
    if (!parseElems(img, 16, v.size() - 16, true, els, &used)) return;
    if (used != v.size() - 16)
      error("inline bucket " + name + ": value of " + std::to_string(v.size()) + " bytes, its image uses " +
            std::to_string(16 + used));
    for (auto& e : els) {
      if (e.flags == kBucketValue) error("inline bucket " + name + " holds a sub-bucket " + printable(e.key));
      leafEntry(e, w, 0);
    }
    if (info.leafBytes > P_ / 4)
      error("bucket " + name + " is inline with " + std::to_string(info.leafBytes) + " bytes, above P/4");
  }

  const std::string& f_;
  const uint8_t* d_;
  ReadOptions o_;
  ReadResult& r_;
  uint32_t P_ = 0;
  uint64_t hwm_ = 0;
};

}  // namespace

std::string ReadResult::Report() const {
  std::ostringstream o;
  if (!fatal.empty()) o << "fatal: " << fatal << "\n";
  for (auto& e : errors) o << "error: " << e << "\n";
  for (auto& n : notes) o << "note: " << n << "\n";
  return o.str();
}

ReadResult ReadBytes(const std::string& file, const ReadOptions& opts) {
  ReadResult r;
  Reader(file, opts, r).Run();
  return r;
}

ReadResult ReadPath(const std::string& path, const ReadOptions& opts) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ReadResult r;
    r.fatal = "cannot open " + path;
    return r;
  }
  // In one read of the file's size: byte by byte through the stream
  // iterator takes minutes for the files of hundreds of MiB some tests make
  // (and far longer under the sanitizers).
  std::string data;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size > 0) {
    data.resize(static_cast<size_t>(size));
    in.seekg(0);
    in.read(data.data(), size);
    data.resize(static_cast<size_t>(in.gcount()));
  }
  return ReadBytes(data, opts);
}

}  // namespace testsupport::pagefile
