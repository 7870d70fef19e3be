#include "src/kvstore/filedbpvd/db/tx.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/node.h"

namespace kvdb {

namespace {
// An empty leaf handed out in place of a damaged page.
constexpr std::array<uint8_t, kPageHeaderSize> kEmptyLeaf = [] {
  std::array<uint8_t, kPageHeaderSize> h{};
  h[pagehdr::kFlags] = kLeafPage;  // the low byte of the little-endian u16
  return h;
}();
constexpr uint64_t kGrowStep = 16 << 20;
// Most bytes one page write carries (more only for one large node): a bulk
// load makes thousands of pages, and a system call each costs more than
// making them up in one buffer.
constexpr size_t kWriteRun = 1 << 20;
constexpr size_t kKeptWriteBuffer = 64 << 10;
}  // namespace

Tx::Tx(DB* db, bool writable) : db_(db), writable_(writable), root_(this) {}

Tx::~Tx() {
  if (!done_) (void)Rollback();  // not done, so it cannot fail
}

void Tx::Fail(const Error& e) {
  if (!err_) err_ = e;
}

bool Tx::RawPage(pgid_t id, PageRef* out) {
  const uint64_t P = meta_.pageSize;
  if (id >= meta_.hwm) return false;
  uint64_t end = (id + 1) * P;
  if (end > map_->size || end > fileSize_) return false;
  const uint8_t* p = map_->data + id * P;
  uint64_t ovf = Load32(p + pagehdr::kOverflow);
  if (id + ovf >= meta_.hwm) return false;
  end = (id + ovf + 1) * P;
  if (end > map_->size || end > fileSize_) return false;
  *out = PageRef{p, static_cast<size_t>((ovf + 1) * P)};
  return true;
}

PageRef Tx::Page(pgid_t id) {
  static const PageRef empty{kEmptyLeaf.data(), kEmptyLeaf.size()};
  if (err_) return empty;
  PageRef p;
  if (map_->Checked(id) && RawPage(id, &p)) return p;
  const char* bad = nullptr;
  if (id < kMetaPages) {
    bad = "is a meta page";
  } else if (!RawPage(id, &p)) {
    bad = "lies past the end of the data";
  } else if (p.id() != id) {
    bad = "holds another page id";
  } else {
    size_t used = 0;
    bad = ValidateNodePage(p.data, p.len, &used);
    // A run longer than any writer makes for its contents would have its
    // extra pages, which may be in use elsewhere, released with it.
    if (!bad && p.overflow() > used / meta_.pageSize) bad = "run longer than its contents";
  }
  if (bad) {
    Fail(Error::Wrap("page " + std::to_string(id) + ": " + bad, ErrCorrupt));
    return empty;
  }
  map_->MarkChecked(id);
  return p;
}

Node* Tx::newNode(Bucket* b) {
  nodeStore_.push_back(std::make_unique<Node>(b));
  return nodeStore_.back().get();
}

void Tx::freeRun(pgid_t id, size_t n) { db_->freelist_.Free(meta_.txid, id, n); }

std::pair<pgid_t, Tx::PageWrite*> Tx::allocate(size_t n, Error* err) {
  pgid_t id = db_->freelist_.Allocate(n);
  if (id != 0) {
    fromFree_.emplace_back(id, n);
  } else {
    id = meta_.hwm;
    meta_.hwm += n;
    if (meta_.hwm > kMaxMapSize / meta_.pageSize) {
      *err = ErrMmapTooLarge;
      return {0, nullptr};
    }
  }
  PageWrite& w = pages_[id];
  w.pages = n;
  return {id, &w};
}

// Every allocated run in ascending page order; runs that follow each other
// go out in one write of up to kWriteRun bytes, made up in one buffer.
Error Tx::writePages() {
  const size_t P = meta_.pageSize;
  // One buffer for the writer, kept across commits unless a large one grew it.
  std::vector<uint8_t>& buf = db_->writeBuf_;
  for (auto it = pages_.begin(); it != pages_.end();) {
    const pgid_t start = it->first;
    auto end = it;
    size_t bytes = 0;
    for (pgid_t at = start; end != pages_.end() && end->first == at &&
                            (bytes == 0 || bytes + end->second.pages * P <= kWriteRun);
         ++end) {
      bytes += end->second.pages * P;
      at += end->second.pages;
    }
    if (buf.size() < bytes) buf.resize(bytes);
    uint8_t* out = buf.data();
    for (auto j = it; j != end; ++j) {
      const PageWrite& w = j->second;
      const size_t len = w.pages * P;
      size_t used;
      if (w.node) {
        used = w.node->Size();
        if (used / P + 1 != w.pages) return Error::New("node changed after it was given its pages");
        w.node->Write(out);
        Store64(out + pagehdr::kId, j->first);
        Store32(out + pagehdr::kOverflow, static_cast<uint32_t>(w.pages - 1));
      } else {
        Freelist& fl = db_->freelist_;
        used = fl.Size();
        if (!w.freelist || used / P + 1 > w.pages) return Error::New("free list outgrew its pages");
        std::memset(out, 0, kPageHeaderSize);
        fl.Write(out);
        Store64(out + pagehdr::kId, j->first);
        Store32(out + pagehdr::kOverflow, static_cast<uint32_t>(w.pages - 1));
      }
      std::memset(out + used, 0, len - used);
      out += len;
    }
    if (Error e = db_->file_->PWrite(buf.data(), bytes, start * uint64_t{P})) return e;
    it = end;
  }
  if (buf.size() > kKeptWriteBuffer) std::vector<uint8_t>().swap(buf);
  return {};
}

Error Tx::checkReleases() const {
  const Freelist& fl = db_->freelist_;
  if (pgid_t id = fl.ReleasedTwice(meta_.txid))
    return Error::Wrap("page " + std::to_string(id) + " released twice", ErrCorrupt);
  for (pgid_t id : fl.Released(meta_.txid)) {
    auto it = pages_.upper_bound(id);
    if (it != pages_.begin() && id < std::prev(it)->first + std::prev(it)->second.pages)
      return Error::Wrap("page " + std::to_string(id) + " released and written again", ErrCorrupt);
  }
  return {};
}

void Tx::finish() {
  if (done_) return;
  done_ = true;
  db_->endTx(this);
}

Error Tx::Rollback() {
  if (done_) return ErrTxClosed;
  if (writable_) {
    db_->freelist_.Rollback(meta_.txid);
    for (auto& [id, n] : fromFree_) db_->freelist_.Unallocate(id, n);
    fromFree_.clear();
    pages_.clear();
  }
  finish();
  return {};
}

Error Tx::rollbackCommit(const Error& e) {
  (void)Rollback();  // Commit checked that tx is still open, so it cannot fail
  return e;
}

Error Tx::Commit() {
  if (done_) return ErrTxClosed;
  if (!writable_) return ErrTxNotWritable;
  if (err_) return rollbackCommit(err_);
  const pgid_t oldHwm = meta_.hwm;
  const uint32_t P = meta_.pageSize;

  root_.rebalance();
  if (err_) return rollbackCommit(err_);
  if (Error e = root_.spill()) return rollbackCommit(e);
  if (err_) return rollbackCommit(err_);
  meta_.root = root_.root_;

  // The free list: release the old page, then size and write the new one.
  db_->freelist_.Free(meta_.txid, meta_.freelist, size_t{db_->freelistOverflow_} + 1);
  size_t flPages = db_->freelist_.Size() / P + 1;
  Error err;
  auto [flId, flWrite] = allocate(flPages, &err);
  if (err) return rollbackCommit(err);
  // The free list no longer changes in this commit: its image is made
  // with the other pages.
  flWrite->freelist = true;
  meta_.freelist = flId;
  if (Error e = checkReleases()) return rollbackCommit(e);

  // Grow the file (and the mapping) when the high-water mark moved.
  std::shared_ptr<Mapping> newMap;
  if (meta_.hwm > oldHwm) {
    uint64_t need = (meta_.hwm + 1) * uint64_t{P};
    uint64_t mapSize = map_->size;
    if (need > db_->map_->size) {
      auto [sz, e] = MmapSize(std::max<uint64_t>(db_->fileSize_, need), P);
      if (e) return rollbackCommit(e);
      mapSize = sz;
    } else {
      mapSize = db_->map_->size;
    }
    if (need > db_->fileSize_) {
      uint64_t size = mapSize < kGrowStep ? mapSize : need + kGrowStep;
      if (Error e = db_->file_->Truncate(size)) return rollbackCommit(Error::Wrap("file resize error", e));
      if (Error e = db_->file_->Sync()) return rollbackCommit(Error::Wrap("file sync error", e));
      std::lock_guard<std::mutex> g(db_->mu_);
      db_->fileSize_ = std::max(db_->fileSize_, size);
    }
    if (mapSize > db_->map_->size) {
      if (Error e = db_->mapFile(mapSize)) return rollbackCommit(e);
    }
  }

  // Pages in ascending order, then the meta into its alternating slot.
  // Readers may have checked earlier contents of the reused pages.
  for (auto& [id, w] : pages_) db_->map_->Forget(id, w.pages);
  if (Error e = writePages()) return rollbackCommit(e);
  if (Error e = db_->file_->DataSync()) return rollbackCommit(e);

  std::vector<uint8_t>& mp = db_->writeBuf_;
  mp.assign(P, 0);
  const pgid_t slot = meta_.txid % kMetaPages;
  WritePageHeader(mp.data(), slot, kMetaPage, 0, 0);
  meta_.Encode(mp.data() + kPageHeaderSize);
  meta_.checksum = Load64(mp.data() + kPageHeaderSize + metarec::kChecksum);
  Error e = db_->file_->PWrite(mp.data(), P, slot * uint64_t{P});
  if (!e) e = db_->file_->DataSync();
  if (e) {
    // The meta slot may now name this commit's pages, which the rollback
    // hands out again: no further commit may run in this process.
    {
      std::lock_guard<std::mutex> g(db_->mu_);
      db_->broken_ = e;
    }
    return rollbackCommit(e);
  }

  fromFree_.clear();
  pages_.clear();
  db_->freelistOverflow_ = static_cast<uint32_t>(flPages - 1);
  db_->publish(meta_);
  finish();
  return {};
}

}  // namespace kvdb
