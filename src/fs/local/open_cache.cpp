// LocalFS's cache of open files: its handles, the leases that mark an entry
// in use, and how entries leave it (expiry passes, making room for a new
// entry, dropping the entries of a removed or renamed path). Opening an
// entry (getFd) stays with the operations in fs.cpp.
#include "src/fs/local/fs.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_set>

namespace fs::local {

LocalFS::Handle::~Handle() {
  if (fd >= 0) ::close(fd);
}

LocalFS::Lease::Lease(std::shared_ptr<Handle> h, std::atomic<uint64_t>& uses) : h_(std::move(h)), uses_(&uses) {
  // Under opens_mtx_: the lock orders it before any later look for users.
  h_->users.fetch_add(1, std::memory_order_relaxed);
}

LocalFS::Lease::~Lease() {
  if (!h_) return;
  h_->last_use.store(uses_->fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Release: this use's reads and writes come before a sync and close by
  // whoever then sees no user.
  h_->users.fetch_sub(1, std::memory_order_release);
}

size_t LocalFS::CachedCount() const {
  std::shared_lock lk(opens_mtx_);
  return opens_.size();
}

bool LocalFS::IsCached(const std::string& path) const {
  std::shared_lock lk(opens_mtx_);
  return opens_.count(translate(path)) > 0;
}

Error LocalFS::retire(const std::shared_ptr<Handle>& h, bool sync) {
  Error err;
  if (sync && ::fsync(h->fd) != 0) {
    err = Error::Sys("sync", h->path, errno);
    syncFailed(*h);
  }
  // Later users fail; the descriptor itself is closed by whoever lets go of
  // the handle last (the release of a shared_ptr orders every earlier use
  // before the close), so it is never closed under a running read or write.
  h->closed.store(true);
  return err;
}

Error LocalFS::closeOpens(bool all, const std::unordered_set<std::string>& skip) {
  int64_t budget = opens_clean_size_;
  const auto now = Clock::now();
  for (auto it = opens_.begin(); it != opens_.end();) {
    if (skip.count(it->first) > 0) {
      ++it;
      continue;
    }
    if (!all && budget < 1) break;
    --budget;
    // The age, not last_access + open_ttl_, which overflows for a long lifetime.
    if (now - it->second.last_access > open_ttl_) {
      std::shared_ptr<Handle> h = std::move(it->second.h);
      it = opens_.erase(it);
      Error err = retire(h, true);
      if (err) return err;
      continue;
    }
    ++it;
  }
  return Error();
}

Error LocalFS::makeRoom() {
  Error sync_err;
  std::unordered_set<const Handle*> unsynced;
  while (static_cast<int64_t>(opens_.size()) > opens_limit_) {
    // The entry idle longest among those not in use. A scan: the cache is
    // small, and room is made one entry at a time.
    auto victim = opens_.end();
    uint64_t oldest = 0;
    for (auto it = opens_.begin(); it != opens_.end(); ++it) {
      const Handle& h = *it->second.h;
      if (h.users.load(std::memory_order_acquire) > 0 || unsynced.count(&h) > 0) continue;
      const uint64_t used = h.last_use.load(std::memory_order_relaxed);
      if (victim == opens_.end() || used < oldest) {
        victim = it;
        oldest = used;
      }
    }
    if (victim == opens_.end()) {
      return sync_err ? Error::Wrap("too many opens and fail to clean", sync_err) : ErrTooManyOpens;
    }
    // Synced while still cached, as in Close: a file whose data did not
    // reach the disk stays open for a later Sync or Close to report, and
    // the next idle entry is tried.
    if (::fsync(victim->second.h->fd) != 0) {
      syncFailed(*victim->second.h);
      if (!sync_err) sync_err = Error::Sys("sync", victim->second.h->path, errno);
      unsynced.insert(victim->second.h.get());
      continue;
    }
    std::shared_ptr<Handle> h = std::move(victim->second.h);
    opens_.erase(victim);
    (void)retire(h, false);  // synced above; without a sync it cannot fail
  }
  return Error();
}

void LocalFS::dropEntries(const std::string& full) {
  std::unique_lock lk(opens_mtx_);
  for (auto it = opens_.begin(); it != opens_.end();) {
    const std::string& k = it->first;
    if (k.compare(0, full.size(), full) == 0 && (k.size() == full.size() || k[full.size()] == '/')) {
      std::shared_ptr<Handle> h = std::move(it->second.h);
      it = opens_.erase(it);
      // Every WriteAt has synced its data already, and a writer without
      // the sync syncs before it renames; no sync, no failure.
      lost_.erase(h->path);
      (void)retire(h, false);
      continue;
    }
    ++it;
  }
}

}  // namespace fs::local
