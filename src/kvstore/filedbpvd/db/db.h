// The database file: open, lock, map, and hand out transactions.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/file.h"
#include "src/kvstore/filedbpvd/db/freelist.h"
#include "src/kvstore/filedbpvd/db/page.h"
#include "src/kvstore/filedbpvd/db/tx.h"
#include "src/kvstore/kvstore_interface.h"

namespace kvdb {

using errors::Error;

extern const Error ErrTimeout;            // "timeout"
extern const Error ErrInvalid;            // "invalid database"
extern const Error ErrVersionMismatch;    // "version mismatch"
extern const Error ErrChecksum;           // "checksum error"
extern const Error ErrFileSizeTooSmall;   // "file size too small"
extern const Error ErrMmapTooLarge;       // "mmap too large"
extern const Error ErrDatabaseNotOpen;    // "database not open"
extern const Error ErrTxClosed;           // "tx closed"
extern const Error ErrTxNotWritable;      // "tx not writable"
using kvstore::ErrBucketNotFound;         // "bucket not found", the store's own value
extern const Error ErrBucketExists;       // "bucket already exists"
extern const Error ErrBucketNameRequired; // "bucket name required"
extern const Error ErrKeyRequired;        // "key required"
extern const Error ErrKeyTooLarge;        // "key too large"
extern const Error ErrValueTooLarge;      // "value too large"
extern const Error ErrIncompatibleValue;  // "incompatible value"
extern const Error ErrCorrupt;            // "database file is damaged" (wrapped with the detail)

// One read-only shared mapping of the file. Transactions hold the mapping
// they started with, so growing the file never unmaps pages under a reader.
struct Mapping {
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Pages whose layout has been checked, shared by the transactions on this
  // mapping. A page's bytes only change when a commit reuses it, which is
  // when no open transaction can reach it; the commit forgets it first.
  std::unique_ptr<std::atomic<uint64_t>[]> checked;
  size_t words = 0;
  bool Checked(pgid_t id) const {
    return id / 64 < words && (checked[id / 64].load(std::memory_order_relaxed) >> (id % 64) & 1);
  }
  void MarkChecked(pgid_t id) {
    if (id / 64 < words) checked[id / 64].fetch_or(uint64_t{1} << (id % 64), std::memory_order_relaxed);
  }
  void Forget(pgid_t id, size_t n) {
    for (size_t i = 0; i < n; i++) {
      if ((id + i) / 64 < words) checked[(id + i) / 64].fetch_and(~(uint64_t{1} << ((id + i) % 64)), std::memory_order_relaxed);
      if (id + i < pages) {
        rangedUnder[id + i].store(0, std::memory_order_relaxed);
        // Children checked under the old contents no longer match.
        generation[id + i].store(nextGeneration.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
      }
    }
  }
  // Whether the keys of page `child` were found inside the bounds that
  // branch page `parent` gives it (both bounds from that parent alone).
  // Keyed by the parent's generation: unique over all pages of the mapping
  // and replaced by a fresh one whenever the parent is rewritten.
  std::unique_ptr<std::atomic<uint64_t>[]> rangedUnder;  // 0: not checked
  std::unique_ptr<std::atomic<uint64_t>[]> generation;
  std::atomic<uint64_t> nextGeneration{0};
  size_t pages = 0;
  uint64_t rangeTag(pgid_t parent) const { return generation[parent].load(std::memory_order_relaxed); }
  bool RangeChecked(pgid_t child, pgid_t parent) const {
    return child < pages && parent < pages &&
           rangedUnder[child].load(std::memory_order_relaxed) == rangeTag(parent);
  }
  void MarkRangeChecked(pgid_t child, pgid_t parent) {
    if (child < pages && parent < pages) rangedUnder[child].store(rangeTag(parent), std::memory_order_relaxed);
  }
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping();
};

struct Options {
  std::chrono::milliseconds lockTimeout{1000};
  FileWrapper wrapFile;  // tests inject faults here
};

struct Stats {
  txid_t txid = 0;
  pgid_t hwm = 0;
  size_t freePages = 0;
  size_t pendingPages = 0;
  uint64_t fileSize = 0;
  uint64_t mapSize = 0;
  size_t openReaders = 0;
};

// The mapping size for at least `size` bytes: powers of two from 32 KiB to
// 1 GiB, then whole GiB, rounded to the page size.
// Errors: ErrMmapTooLarge past the largest mapping.
std::pair<uint64_t, Error> MmapSize(uint64_t size, uint32_t pageSize);

class DB {
 public:
  // Opens or creates the file and takes its lock.
  // Errors: ErrTimeout when another process holds the lock past
  // opts.lockTimeout; ErrFileSizeTooSmall; ErrInvalid, ErrVersionMismatch or
  // ErrChecksum when neither meta page is sound (the first one's);
  // ErrMmapTooLarge; ErrCorrupt for a damaged free list; a system error
  // otherwise.
  static std::pair<std::unique_ptr<DB>, Error> Open(const std::string& path, Options opts = {});
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Releases the lock and the file. Transactions still open keep their
  // mapping; new ones fail with "database not open". Errors: none today.
  Error Close();

  // A read-only snapshot, or the writer (waiting for the previous one).
  // Errors: ErrDatabaseNotOpen after Close; for a writer, the error of an
  // earlier commit that failed after writing a meta page.
  std::pair<std::unique_ptr<Tx>, Error> Begin(bool writable);
  // Runs fn in a read-only transaction. Errors: Begin's, or fn's.
  Error View(const std::function<Error(Tx&)>& fn);
  // Runs fn in the writer and commits unless fn fails (then rolls back).
  // Errors: Begin's, fn's, or Tx::Commit's.
  Error Update(const std::function<Error(Tx&)>& fn);

  uint32_t PageSize() const { return pageSize_; }
  const std::string& Path() const { return path_; }
  Stats GetStats();

 private:
  friend class Tx;
  DB() = default;
  Error open(const std::string& path, const Options& opts);
  Error init();
  Error mapFile(uint64_t minSize);
  void endTx(Tx* tx);
  // Makes m the current state (a commit).
  void publish(const Meta& m);

  std::string path_;
  std::unique_ptr<IFile> file_;
  uint32_t pageSize_ = 0;
  uint64_t fileSize_ = 0;

  std::mutex writer_;  // held by the write transaction
  std::unique_lock<std::mutex> writerLock_;
  std::vector<uint8_t> writeBuf_;  // the writer's, for making up page writes

  std::mutex mu_;  // guards everything below
  bool open_ = false;
  Error broken_;   // a commit failed after touching a meta page
  Meta meta_;
  std::shared_ptr<Mapping> map_;
  // Open read transactions: on the current state, and per older snapshot.
  // Most begin and end on the current one, which then costs no allocation.
  size_t currentReaders_ = 0;
  std::map<txid_t, size_t> olderReaders_;
  Freelist freelist_;
  uint32_t freelistOverflow_ = 0;
};

}  // namespace kvdb
