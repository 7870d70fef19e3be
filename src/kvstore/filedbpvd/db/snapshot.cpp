#include "src/kvstore/filedbpvd/db/snapshot.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/filedbpvd/db/freelist.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace kvdb {

std::pair<std::unique_ptr<Snapshot>, Error> Snapshot::New(std::unique_ptr<Tx> tx) {
  if (!tx) throw std::logic_error("Snapshot::New without a transaction");
  if (tx->Writable()) throw std::logic_error("Snapshot::New with the writer");
  if (tx->done_) return {nullptr, ErrTxClosed};
  std::unique_ptr<Snapshot> s(new Snapshot());
  const Meta& m = tx->GetMeta();
  s->pageSize_ = m.pageSize;
  s->size_ = m.hwm * uint64_t{m.pageSize};
  // The snapshot's own free list (free and pending ids alike): the pages
  // that it does not reach.
  PageRef fl;
  if (!tx->RawPage(m.freelist, &fl) || fl.id() != m.freelist)
    return {nullptr, Error::Wrap("free-list page out of place", ErrCorrupt)};
  Freelist list;
  if (Error e = list.Read(fl, m.hwm)) return {nullptr, Error::Wrap(e.Message(), ErrCorrupt)};
  s->free_ = list.All();
  std::sort(s->free_.begin(), s->free_.end());
  s->pageBuf_.resize(m.pageSize);
  s->tx_ = std::move(tx);
  return {std::move(s), Error()};
}

Snapshot::~Snapshot() = default;  // the transaction ends with it

Error Snapshot::page(pgid_t id, uint8_t* out) {
  const Meta& m = tx_->GetMeta();
  const uint32_t P = pageSize_;
  if (id < kMetaPages) {
    // As a commit leaves them: the snapshot's meta in slot txid % 2, the
    // slot before it one txid older. That one describes the same pages
    // too, so whichever slot a reader falls back to opens the snapshot.
    Meta slot = m;
    if (id != m.txid % kMetaPages && m.txid > 0) slot.txid = m.txid - 1;
    std::memset(out, 0, P);
    WritePageHeader(out, id, kMetaPage, 0, 0);
    slot.Encode(out + kPageHeaderSize);
    return {};
  }
  if (std::binary_search(free_.begin(), free_.end(), id)) {
    std::memset(out, 0, P);
    return {};
  }
  const uint64_t end = (id + 1) * uint64_t{P};
  if (end > tx_->map_->size || end > tx_->fileSize_)
    return Error::Wrap("page " + std::to_string(id) + " lies past the end of the data", ErrCorrupt);
  std::memcpy(out, tx_->map_->data + id * uint64_t{P}, P);
  return {};
}

std::pair<size_t, Error> Snapshot::Read(char* buf, size_t n) {
  if (pos_ >= size_) return {0, errors::ErrEOF};
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos_));
  size_t done = 0;
  while (done < n) {
    const pgid_t id = pos_ / pageSize_;
    const size_t at = static_cast<size_t>(pos_ % pageSize_);
    const size_t take = std::min<size_t>(n - done, pageSize_ - at);
    uint8_t* dst = reinterpret_cast<uint8_t*>(buf + done);
    if (at == 0 && take == pageSize_) {
      if (Error e = page(id, dst)) return {done, e};
    } else {
      if (bufferedPage_ != id) {
        if (Error e = page(id, pageBuf_.data())) return {done, e};
        bufferedPage_ = id;
      }
      std::memcpy(dst, pageBuf_.data() + at, take);
    }
    done += take;
    pos_ += take;
  }
  return {done, Error()};
}

}  // namespace kvdb
