// An in-memory copy of a branch or leaf page that a write transaction
// changes; written back to fresh pages at commit (copy on write).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;
class Bucket;

// Keys and values are views, into the mapping (for nodes read from the
// file, whose pages no part of the transaction overwrites) or into the
// transaction's arena: moving an entry moves no bytes of its key or value.
struct Inode {
  uint32_t flags = 0;  // leaf element flags
  pgid_t pgid = 0;     // branch child
  std::string_view key;
  std::string_view value;
};

class Node {
 public:
  explicit Node(Bucket* b) : bucket(b) {}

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
  // A leaf entry from the caller's bytes, copied into the arena.
  void Set(std::string_view key, std::string_view value, uint32_t flags);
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
  Error Spill();
  void Rebalance();
  void Free();  // releases the page this node was read from

 private:
  size_t minKeys() const { return isLeaf ? 1 : 2; }
  size_t elemSize(const Inode& in) const { return kElementSize + in.key.size() + (isLeaf ? in.value.size() : 0); }
  std::vector<Node*> split(size_t pageSize, bool packed = false);

};

}  // namespace kvdb
