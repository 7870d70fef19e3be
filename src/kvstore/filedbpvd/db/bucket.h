// A named ordered map of keys to values (or to sub-buckets).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/cursor.h"
#include "src/kvstore/filedbpvd/db/node.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;
class Tx;
class Node;

class Bucket {
 public:
  explicit Bucket(Tx* tx) : tx_(tx) {}

  // A sub-bucket, nullptr when absent or when the key holds a plain value.
  Bucket* GetBucket(std::string_view name);
  // Every change may also fail with ErrTxClosed or ErrTxNotWritable, and
  // with the damage the transaction met (tx()->Err(), an ErrCorrupt).
  // Errors: ErrBucketNameRequired, ErrKeyTooLarge; ErrBucketExists, or
  // ErrIncompatibleValue when the key holds a plain value.
  std::pair<Bucket*, Error> CreateBucket(std::string_view name);
  // Errors: CreateBucket's, except that an existing bucket is returned.
  std::pair<Bucket*, Error> CreateBucketIfNotExists(std::string_view name);
  // The bucket and everything below it. Errors: ErrBucketNameRequired;
  // ErrBucketNotFound; ErrIncompatibleValue for a plain value.
  Error DeleteBucket(std::string_view name);

  // Found only for a plain value; the view lives as long as the transaction
  // leaves the key alone.
  bool Get(std::string_view key, std::string_view* value);
  // Errors: ErrKeyRequired, ErrKeyTooLarge, ErrValueTooLarge;
  // ErrIncompatibleValue when the key holds a bucket (or in the root).
  Error Put(std::string_view key, std::string_view value);
  // An absent key is no error. Errors: ErrIncompatibleValue for a bucket.
  Error Delete(std::string_view key);
  Cursor NewCursor() { return Cursor(this); }
  // Visits every entry in key order; stops at the first error fn returns.
  // Errors: fn's, or the damage met on the way.
  Error ForEach(const std::function<Error(std::string_view key, std::string_view value, bool isBucket)>& fn);

  Tx* tx() const { return tx_; }
  pgid_t RootPage() const { return root_; }
  bool IsInline() const { return root_ == 0; }
  PageRef InlinePage() const { return inline_; }

 private:
  friend class Cursor;
  friend class Node;
  friend class Tx;
  friend class DB;

  // Opens a bucket from its stored value; nullptr (and a damage error on
  // the transaction) when the value is malformed.
  std::unique_ptr<Bucket> open(std::string_view value);
  void pageNode(pgid_t id, bool isRoot, PageRef* page, Node** node);
  Node* node(pgid_t id, Node* parent, std::string_view keyInParent);
  bool inlineable() const;
  // For a changed bucket whose tree has split: collects its entries when
  // together they fit one inline leaf by the inline rule.
  bool fitsOneLeaf(std::vector<Inode>* out);
  std::string inlineValue() const;
  void freeAll(bool dropNodes);
  void freePages(pgid_t id, int depth);
  Error spill();
  void rebalance();
  Error writable() const;

  Tx* tx_;
  pgid_t root_ = 0;
  uint64_t sequence_ = 0;
  PageRef inline_;           // inline image when root_ == 0 (in a writer, an arena copy)
  Node* rootNode_ = nullptr;
  // The leaf the last Put went to and the key range the tree routes there
  // ([putLo_, putHi_), each bound optional): a Put inside it skips the
  // descent. Dropped by whatever changes the shape or the separator keys.
  Node* putLeaf_ = nullptr;
  std::string_view putLo_, putHi_;  // views into nodes or the mapping
  KeyHead putLoHead_, putHiHead_;
  bool putHasLo_ = false, putHasHi_ = false;
  void dropPutLeaf() { putLeaf_ = nullptr; }
  std::unordered_map<pgid_t, Node*> nodes_;
  std::map<std::string, std::unique_ptr<Bucket>, std::less<>> buckets_;
};

}  // namespace kvdb
