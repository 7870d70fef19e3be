// Free pages: ids free now, and ids released by recent transactions that
// open readers may still reach (pending, keyed by the releasing txid).
#pragma once

#include <map>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;

class Freelist {
 public:
  // Loads a free-list page (or run); hwm bounds the ids it may list.
  // Errors: a plain error naming what is wrong with the page.
  Error Read(PageRef page, pgid_t hwm);
  // Lowest run of n consecutive free ids; 0 when there is none.
  pgid_t Allocate(size_t n);
  // Gives an allocated run back (a failed commit).
  void Unallocate(pgid_t start, size_t n);
  // Pages of [start, start+n) released by txid.
  void Free(txid_t txid, pgid_t start, size_t n);
  // Moves pending releases of every txid <= upTo into the free ids.
  void Release(txid_t upTo);
  // Drops what txid released (its commit failed).
  void Rollback(txid_t txid);
  // A page that txid released twice, or that is free or released by
  // another txid as well; 0 when there is none.
  pgid_t ReleasedTwice(txid_t txid) const;
  // The pages txid released (none: empty).
  const std::vector<pgid_t>& Released(txid_t txid) const;

  size_t FreeCount() const { return ids_.size(); }
  size_t PendingCount() const;
  size_t Count() const { return FreeCount() + PendingCount(); }
  // Bytes the page image takes.
  size_t Size() const;
  // Writes the image (free and pending ids, ascending) into buf, which has
  // at least Size() bytes; header id and overflow are the caller's.
  void Write(uint8_t* buf) const;
  std::vector<pgid_t> All() const;
  bool IsFree(pgid_t id) const;

 private:
  std::vector<pgid_t> ids_;  // ascending
  std::map<txid_t, std::vector<pgid_t>> pending_;
};

}  // namespace kvdb
