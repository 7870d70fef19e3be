// Ordered walk over one bucket, through pages of the snapshot or through the
// nodes the write transaction has changed.
#pragma once

#include <string_view>
#include <vector>

#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

class Bucket;
class Node;

class Cursor {
 public:
  explicit Cursor(Bucket* b) : b_(b) {}

  // Each positions the cursor and returns false when no entry is there (or
  // the file turned out damaged: Tx::Err() tells). flags has kBucketLeafFlag
  // for a sub-bucket. Views stay valid until the transaction changes.
  bool First(std::string_view* key, std::string_view* value, uint32_t* flags);
  bool Next(std::string_view* key, std::string_view* value, uint32_t* flags);
  // First entry whose key is >= seek.
  bool Seek(std::string_view seek, std::string_view* key, std::string_view* value, uint32_t* flags);

  // The leaf node under the cursor, materialised along the path (writes).
  Node* LeafNode();

 private:
  struct Ref {
    pgid_t pgid = 0;
    PageRef page;
    Node* node = nullptr;
    size_t index = 0;
    std::string_view hi;  // keys here are below hi (when hasHi)
    bool hasHi = false;
    size_t count() const;
    bool isLeaf() const;
  };
  bool push(pgid_t pgid, std::string_view lo, bool hasLo, std::string_view hi, bool hasHi, bool isRoot = false);
  bool pushChild();
  bool first();
  bool next();
  bool search(std::string_view key);
  bool current(std::string_view* key, std::string_view* value, uint32_t* flags);
  bool failed() const;

  Bucket* b_;
  std::vector<Ref> stack_;
};

}  // namespace kvdb
