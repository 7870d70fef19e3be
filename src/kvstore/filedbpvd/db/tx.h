// A transaction: a read-only snapshot, or the one writer, whose changes
// reach the file only at Commit.
#pragma once

#include <map>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/arena.h"
#include "src/kvstore/filedbpvd/db/bucket.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;
class DB;
struct Mapping;

class Tx {
 public:
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  bool Writable() const { return writable_; }
  txid_t ID() const { return meta_.txid; }
  const Meta& GetMeta() const { return meta_; }
  uint32_t PageSize() const { return meta_.pageSize; }

  // Top-level buckets; the errors are Bucket's.
  Bucket* GetBucket(std::string_view name) { return root_.GetBucket(name); }
  std::pair<Bucket*, Error> CreateBucket(std::string_view name) { return root_.CreateBucket(name); }
  std::pair<Bucket*, Error> CreateBucketIfNotExists(std::string_view name) {
    return root_.CreateBucketIfNotExists(name);
  }
  Error DeleteBucket(std::string_view name) { return root_.DeleteBucket(name); }
  Bucket& Root() { return root_; }

  // Writes the changes and makes them the current state.
  // Errors: ErrTxClosed, ErrTxNotWritable; the damage met (Err()); ErrCorrupt
  // when a page turns out to be in use twice; ErrMmapTooLarge; a system
  // error of a write, sync, resize or mapping (after a failed meta write no
  // later writer may begin).
  Error Commit();
  // Drops the changes and ends the transaction. Errors: ErrTxClosed.
  Error Rollback();

  // The first damage met in the file, if any.
  const Error& Err() const { return err_; }

  // A checked branch or leaf page (or run); on damage records the error and
  // gives an empty leaf so that walks end.
  PageRef Page(pgid_t id);
  // Any page run without checking its element table; false when it lies
  // outside the snapshot.
  bool RawPage(pgid_t id, PageRef* out);
  void Fail(const Error& e);

 private:
  friend class DB;
  friend class Bucket;
  friend class Node;
  friend class Cursor;
  friend class Snapshot;
  Tx(DB* db, bool writable);

  Node* newNode(Bucket* b);
  // Ids for nodes made in this transaction, never page ids.
  pgid_t tempId() { return nextTempId_++; }
  // What a run of pages allocated by this transaction gets at commit: the
  // image of a node or of the free list, made as the pages are written.
  struct PageWrite {
    size_t pages = 0;
    Node* node = nullptr;
    bool freelist = false;
  };
  // A run of n pages, written at commit.
  std::pair<pgid_t, PageWrite*> allocate(size_t n, Error* err);
  Error writePages();
  // Damage the reader cannot see (a page in two trees, or listed as free
  // while a tree uses it) shows as a page released twice or released and
  // written by this commit: the free list would then hand out a page in use.
  Error checkReleases() const;
  void freeRun(pgid_t id, size_t n);
  void finish();
  Error rollbackCommit(const Error& e);

  DB* db_;
  bool writable_;
  bool done_ = false;
  Meta meta_;
  std::shared_ptr<Mapping> map_;
  uint64_t fileSize_ = 0;  // as of the start: pages past it are not data
  Arena arena_;  // before root_: the buckets' nodes point into it
  Bucket root_;
  Error err_;
  std::vector<std::unique_ptr<Node>> nodeStore_;
  std::map<pgid_t, PageWrite> pages_;
  std::vector<std::pair<pgid_t, size_t>> fromFree_;
  pgid_t nextTempId_ = pgid_t{1} << 63;
};

}  // namespace kvdb
