// An in-memory copy of a branch or leaf page that a write transaction
// changes; written back to fresh pages at commit (copy on write).
#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;
class Bucket;

// The first 16 bytes of a key as two big-endian words, zero-padded: two
// integer comparisons order most pairs of keys without touching their bytes.
struct KeyHead {
  uint64_t w0 = 0, w1 = 0;
  static KeyHead Of(std::string_view k) {
    uint8_t buf[16] = {};
    if (!k.empty()) std::memcpy(buf, k.data(), k.size() < 16 ? k.size() : 16);
    return {__builtin_bswap64(Load64(buf)), __builtin_bswap64(Load64(buf + 8))};
  }
};

// Bytewise order of key a (head ha) and key b (head hb): below 0, 0, above 0.
inline int CompareKeys(const KeyHead& ha, std::string_view a, const KeyHead& hb, std::string_view b) {
  if (ha.w0 != hb.w0) return ha.w0 < hb.w0 ? -1 : 1;
  if (ha.w1 != hb.w1) return ha.w1 < hb.w1 ? -1 : 1;
  // Equal heads with one key of at most 16 bytes: that key is a prefix of
  // the other (its zero padding matched the other's bytes).
  if (a.size() > 16 && b.size() > 16) {
    size_t n = (a.size() < b.size() ? a.size() : b.size()) - 16;
    if (int c = std::memcmp(a.data() + 16, b.data() + 16, n)) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

// One entry of a node. Keys and values are views, into the mapping (for
// nodes read from the file, whose pages no part of the transaction
// overwrites) or into the transaction's arena: moving an entry moves no
// bytes of its key or value.
struct Inode {
  Inode() = default;
  Inode(uint32_t f, pgid_t id, std::string_view k, std::string_view v) : pgid(id), flags(static_cast<uint16_t>(f)) {
    setKey(k);
    setValue(v);
  }

  KeyHead head;
  pgid_t pgid = 0;  // branch child

  std::string_view key() const { return {keyData_, keySize_}; }
  std::string_view value() const { return {valueData_, valueSize_}; }
  // Keys hold at most kMaxKeySize bytes, values at most kMaxValueSize.
  void setKey(std::string_view k) {
    keyData_ = k.data();
    keySize_ = static_cast<uint16_t>(k.size());
    head = KeyHead::Of(k);
  }
  void setValue(std::string_view v) {
    valueData_ = v.data();
    valueSize_ = static_cast<uint32_t>(v.size());
  }

 private:
  const char* keyData_ = nullptr;
  const char* valueData_ = nullptr;
  uint32_t valueSize_ = 0;
  uint16_t keySize_ = 0;

 public:
  uint16_t flags = 0;  // leaf element flags (0 or kBucketLeafFlag)
};
static_assert(kMaxKeySize <= 0xFFFF && kMaxValueSize <= 0xFFFFFFFF);

// A sought key with its head, made once per search.
struct KeyProbe {
  explicit KeyProbe(std::string_view k) : key(k), head(KeyHead::Of(k)) {}
  std::string_view key;
  KeyHead head;
  int Compare(const Inode& in) const { return CompareKeys(head, key, in.head, in.key()); }
};

// Index of the first entry whose key is not below the probe's; *exact
// tells whether that entry holds the probe's key.
inline size_t LowerBound(const std::vector<Inode>& v, const KeyProbe& p, bool* exact) {
  size_t lo = 0, n = v.size();
  while (n > 0) {
    size_t half = n / 2;
    if (p.Compare(v[lo + half]) > 0) {
      lo += half + 1;
      n -= half + 1;
    } else {
      n = half;
    }
  }
  *exact = lo < v.size() && p.Compare(v[lo]) == 0;
  return lo;
}

class Node {
 public:
  explicit Node(Bucket* b) : bucket(b) {}

  // How split cuts a node: kPages into as few runs below a page as hold it,
  // evenly filled (commit); kPacked into full runs from the front, for keys
  // arriving in order; kHalves into two by count (long nodes in memory).
  enum class SplitMode { kPages, kPacked, kHalves };

  Bucket* bucket;
  bool isLeaf = false;
  bool unbalanced = false;
  bool spilled = false;
  bool dead = false;      // merged away or freed
  std::string_view key;   // this node's key in its parent when it was read
  pgid_t pgid = 0;        // page it was read from, 0 when new or inline
  pgid_t mapId = 0;       // its key in the bucket's node map and in the parent's entry
                          // until spilled: the page id, or a temporary id for a new node
  uint32_t overflow = 0;  // of that page
  Node* parent = nullptr;
  std::vector<Node*> children;  // materialised children
  std::vector<Inode> inodes;

  void Read(PageRef p);
  size_t Size() const;
  // Writes the image (header with id 0 and overflow 0, elements, data).
  void Write(uint8_t* buf) const;
  Node* Root();
  Node* ChildAt(size_t i);
  size_t ChildIndex(const Node* child) const;
  // Views that outlive the node (arena or mapping) only.
  void Put(std::string_view oldKey, std::string_view newKey, std::string_view value, pgid_t pgid,
           uint32_t flags);
  // A leaf entry from the caller's bytes, copied into the arena. Returns
  // its index.
  size_t Set(std::string_view key, std::string_view value, uint32_t flags);
  void Del(std::string_view key);
  // Whether this leaf holds key as a sub-bucket.
  bool HoldsBucket(std::string_view key) const;
  // After a key went in front of this leaf's first key: lowers the keys
  // that lead here, so later searches in this transaction find it.
  void FixFirstKey();
  // Splits a leaf that grew large in this transaction into page-sized
  // siblings now, so that bulk inserts stay linear. `packed` fills each
  // sibling to the page rather than half way: for keys arriving in order,
  // which never come back to the pages left behind.
  void SplitNow(bool packed = false);
  void RemoveChild(Node* n);
  // Gives this node and its changed children pages of their own.
  // Errors: ErrMmapTooLarge when the file cannot grow that far.
  Error Spill();
  void Rebalance();
  void Free();  // releases the page this node was read from

 private:
  size_t minKeys() const { return isLeaf ? 1 : 2; }
  size_t elemSize(const Inode& in) const { return kElementSize + in.key().size() + (isLeaf ? in.value().size() : 0); }
  std::vector<Node*> split(size_t pageSize, SplitMode mode);

};

}  // namespace kvdb
