#include "src/kvstore/filedbpvd/db/freelist.h"

#include <algorithm>

namespace kvdb {

Error Freelist::Read(PageRef page, pgid_t hwm) {
  ids_.clear();
  pending_.clear();
  if (page.flags() != kFreelistPage) return Error::New("free-list page has the wrong type");
  uint64_t n = page.count();
  size_t start = kPageHeaderSize;
  if (n == kFreelistCountEscape) {
    if (page.len < kPageHeaderSize + kFreelistIdSize) return Error::New("free list does not fit its pages");
    n = Load64(page.data + kPageHeaderSize);
    start += kFreelistIdSize;
  }
  if (n > (page.len - start) / kFreelistIdSize) return Error::New("free list does not fit its pages");
  ids_.reserve(n);
  for (uint64_t i = 0; i < n; i++) {
    pgid_t id = Load64(page.data + start + i * kFreelistIdSize);
    if (id < kMetaPages || id >= hwm) return Error::New("free list names a page outside the file");
    if (!ids_.empty() && id <= ids_.back()) return Error::New("free list out of order");
    ids_.push_back(id);
  }
  return {};
}

pgid_t Freelist::Allocate(size_t n) {
  if (n == 0 || ids_.empty()) return 0;
  size_t runStart = 0;
  for (size_t i = 0; i < ids_.size(); i++) {
    // A gap starts a new run. With ids 3, 5, 6, 7 and n = 2, runStart moves to 1 at id 5, the run
    // is complete at id 6, and 5 is returned, leaving 3 and 7.
    if (i > 0 && ids_[i] != ids_[i - 1] + 1) runStart = i;
    if (i - runStart + 1 == n) {
      pgid_t first = ids_[runStart];
      ids_.erase(ids_.begin() + static_cast<long>(runStart), ids_.begin() + static_cast<long>(i) + 1);
      return first;
    }
  }
  return 0;
}

void Freelist::Unallocate(pgid_t start, size_t n) {
  std::vector<pgid_t> run(n);
  for (size_t i = 0; i < n; i++) run[i] = start + i;
  std::vector<pgid_t> out;
  out.reserve(ids_.size() + n);
  std::merge(ids_.begin(), ids_.end(), run.begin(), run.end(), std::back_inserter(out));
  ids_.swap(out);
}

void Freelist::Free(txid_t txid, pgid_t start, size_t n) {
  auto& v = pending_[txid];
  for (size_t i = 0; i < n; i++) v.push_back(start + i);
}

void Freelist::Release(txid_t upTo) {
  std::vector<pgid_t> all;
  // The map is ordered by txid, so the walk can stop at the first one above upTo.
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= upTo;) {
    all.insert(all.end(), it->second.begin(), it->second.end());
    it = pending_.erase(it);
  }
  if (all.empty()) return;
  // Ids were appended in the order of release, and the merge below needs sorted input.
  std::sort(all.begin(), all.end());
  std::vector<pgid_t> out;
  out.reserve(ids_.size() + all.size());
  std::merge(ids_.begin(), ids_.end(), all.begin(), all.end(), std::back_inserter(out));
  ids_.swap(out);
}

void Freelist::Rollback(txid_t txid) { pending_.erase(txid); }

pgid_t Freelist::ReleasedTwice(txid_t txid) const {
  auto mine = pending_.find(txid);
  if (mine == pending_.end()) return 0;
  // Sorting a copy puts duplicates side by side and leaves the recorded order alone.
  std::vector<pgid_t> ids = mine->second;
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0 && ids[i] == ids[i - 1]) return ids[i];
    if (std::binary_search(ids_.begin(), ids_.end(), ids[i])) return ids[i];
  }
  for (auto& [t, v] : pending_) {
    if (t == txid) continue;
    for (pgid_t id : v)
      if (std::binary_search(ids.begin(), ids.end(), id)) return id;
  }
  return 0;
}

const std::vector<pgid_t>& Freelist::Released(txid_t txid) const {
  static const std::vector<pgid_t> none;
  auto it = pending_.find(txid);
  return it == pending_.end() ? none : it->second;
}

size_t Freelist::PendingCount() const {
  size_t n = 0;
  for (auto& [t, v] : pending_) n += v.size();
  return n;
}

size_t Freelist::Size() const {
  size_t n = Count();
  return kPageHeaderSize + kFreelistIdSize * n + (n >= kFreelistCountEscape ? kFreelistIdSize : 0);
}

std::vector<pgid_t> Freelist::All() const {
  std::vector<pgid_t> all = ids_;
  for (auto& [t, v] : pending_) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return all;
}

void Freelist::Write(uint8_t* buf) const {
  std::vector<pgid_t> all = All();
  size_t n = all.size();
  Store16(buf + pagehdr::kFlags, kFreelistPage);
  uint8_t* out = buf + kPageHeaderSize;
  if (n >= kFreelistCountEscape) {
    Store16(buf + pagehdr::kCount, kFreelistCountEscape);
    Store64(out, n);
    out += kFreelistIdSize;
  } else {
    Store16(buf + pagehdr::kCount, static_cast<uint16_t>(n));
  }
  for (size_t i = 0; i < n; i++) Store64(out + i * kFreelistIdSize, all[i]);
}

bool Freelist::IsFree(pgid_t id) const {
  if (std::binary_search(ids_.begin(), ids_.end(), id)) return true;
  // Pending lists are unsorted, so they need a linear search.
  for (auto& [t, v] : pending_)
    if (std::find(v.begin(), v.end(), id) != v.end()) return true;
  return false;
}

}  // namespace kvdb
