// Ordered walk over one bucket, through pages of the snapshot or through the
// nodes the write transaction has changed.
#pragma once

#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "src/kvstore/filedbpvd/db/node.h"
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
  // Positions the cursor in the leaf that seek belongs in (where a put of
  // it goes) and tells whether that leaf holds it, with its flags.
  bool SeekExact(std::string_view seek, uint32_t* flags);

  // The leaf node under the cursor, materialised along the path (writes).
  Node* LeafNode();
  // After a Seek or SeekExact: the key range that the branches above route
  // to the leaf under the cursor, [lo, hi), each bound present or not, with
  // the bounds' heads (taken from changed nodes' entries where it can).
  void LeafBounds(std::string_view* lo, KeyHead* loHead, bool* hasLo, std::string_view* hi, KeyHead* hiHead,
                  bool* hasHi);

 private:
  struct Ref {
    pgid_t pgid = 0;
    PageRef page;
    Node* node = nullptr;
    size_t index = 0;
    std::string_view hi;  // keys here are below hi (when hasHi)
    KeyHead hiHead;        // valid when hiHeadKnown; a descent through a page
                           // leaves it for LeafBounds, so reads never make it
    bool hiHeadKnown = false;
    bool hasHi = false;

    size_t count() const;
    bool isLeaf() const;
  };
  bool push(pgid_t pgid, std::string_view lo, bool hasLo, std::string_view hi, bool hasHi, bool isRoot = false,
            pgid_t boundsFrom = 0, const KeyHead* hiHead = nullptr);
  bool pushChild();
  bool first();
  bool next();
  // Ends in the leaf for key, at the first entry >= key; *exact tells
  // whether that entry holds key.
  bool search(std::string_view key, bool* exact);
  bool current(std::string_view* key, std::string_view* value, uint32_t* flags);
  bool failed() const;

  // The path from the root; a few levels inline, so a lookup allocates
  // nothing (deeper trees spill to the heap).
  class Stack {
   public:
    Stack() = default;
    Stack(const Stack& o) { *this = o; }
    Stack& operator=(const Stack& o) {
      if (this == &o) return *this;
      big_ = o.big_;
      n_ = o.n_;
      if (big_.empty()) std::memcpy(small_, o.small_, n_ * sizeof(Ref));
      return *this;
    }
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() {
      n_ = 0;
      big_.clear();
    }
    Ref& back() { return at()[n_ - 1]; }
    Ref& operator[](size_t i) { return at()[i]; }
    void push_back(const Ref& r) {
      if (big_.empty() && n_ < kInline) {
        std::memcpy(small_ + n_ * sizeof(Ref), &r, sizeof(Ref));
        n_++;
        return;
      }
      if (big_.empty()) big_.assign(smallRefs(), smallRefs() + n_);
      big_.push_back(r);
      n_++;
    }
    void resize(size_t n) {  // only ever shrinks
      n_ = n;
      if (!big_.empty()) big_.resize(n);
      if (n_ == 0) big_.clear();
    }

   private:
    static constexpr size_t kInline = 8;
    static_assert(std::is_trivially_copyable_v<Ref>);
    Ref* smallRefs() { return std::launder(reinterpret_cast<Ref*>(small_)); }
    Ref* at() { return big_.empty() ? smallRefs() : big_.data(); }
    // Raw bytes, so that making a cursor writes none of them.
    alignas(Ref) unsigned char small_[kInline * sizeof(Ref)];
    std::vector<Ref> big_;
    size_t n_ = 0;
  };

  Bucket* b_;
  Stack stack_;
};

}  // namespace kvdb
