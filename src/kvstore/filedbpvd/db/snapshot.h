// Snapshot: a complete database file made from one read-only transaction,
// read out as a stream while writers go on, for backups of a running
// server.
//
// The copy has the snapshot's pages at their own ids, so it is the file as
// it would be had the snapshot's commit been the last: both meta slots
// describe the snapshot (slot txid % 2 with its txid, the other one a txid
// older, as the format has them), every page the snapshot reaches (trees
// and the free list) is copied as it is, and the pages its free list names
// are written as zeros. A commit never rewrites a page that an open reader
// can reach (it is released only once no reader is older), so copying page
// by page while writers commit is consistent; the free pages are the only
// ones a writer may be rewriting, and their bytes are not read.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "src/base/io.h"
#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

using errors::Error;
class Tx;

class Snapshot : public io::Reader {
 public:
  // Takes a read-only transaction, which stays open until the snapshot is
  // destroyed (the writer, or none, is a programming fault and throws).
  // Errors: ErrTxClosed for a transaction already ended; ErrCorrupt when
  // the snapshot's free list is damaged.
  static std::pair<std::unique_ptr<Snapshot>, Error> New(std::unique_ptr<Tx> tx);
  ~Snapshot() override;

  // The copy's length in bytes: the snapshot's pages, up to its
  // high-water mark.
  uint64_t Size() const { return size_; }
  // Reads the next bytes of the copy; {0, errors::ErrEOF} at its end.
  // Errors: ErrCorrupt when a page lies outside the transaction's mapping
  // (a damaged meta record).
  std::pair<size_t, Error> Read(char* buf, size_t n) override;

 private:
  Snapshot() = default;
  // The bytes of page `id` in the copy, written into out (one page).
  Error page(pgid_t id, uint8_t* out);

  std::unique_ptr<Tx> tx_;
  uint32_t pageSize_ = 0;
  uint64_t size_ = 0;
  uint64_t pos_ = 0;
  std::vector<pgid_t> free_;  // ascending
  std::vector<uint8_t> pageBuf_;  // the current page, for reads that end inside one
  pgid_t bufferedPage_ = ~pgid_t{0};
};

}  // namespace kvdb
