// LocalFS: ISimpleFS over one directory tree on the local disk, with a
// bounded cache of open files so that the chunks of an upload are written
// without reopening the temporary file for every chunk.
//
// Symbolic links never lead out of the tree. A path is resolved inside its
// top folder (its first element, "files" or "uploadings" for the handlers):
// that element is taken as it stands in the root, never through a link, and
// a link further down is followed only while it stays inside the top folder
// (openat2 with RESOLVE_BENEATH, or an element-by-element walk where the
// kernel lacks it; see base::OpenBeneath). So nothing below one top folder
// reaches another, nor the files beside them (the database), nor anything
// outside the root. The top folders are held open (TopFolders), so such a
// lookup is one call from the folder held; a swap of the root or of a top
// folder by the operator is followed within TopFolders::kRecheck.
// Operations on an entry itself (Create, Remove, Rename) resolve its folder
// so and act on the entry there: Remove and Rename take
// a link itself, never what it names. ListDir describes each entry without
// following it: a link is listed as a link (not a folder; its size the
// length of the path it holds, its time its own).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/fs/local/top_folders.h"

namespace fs::local {

// "too many opened files": the cache is full.
extern const Error ErrTooManyOpens;
// "file already exists": Rename refuses to replace an entry.
extern const Error ErrExist;
// "file already closed": a cached handle was closed by a clean pass while
// a request was about to use it.
extern const Error ErrClosed;
// "symbolic link leads outside its top folder", wrapped after the operation
// and the path: a link on the way leads out of the path's top folder, or
// the top folder itself is a link.
extern const Error ErrLinkOutside;

class LocalFS : public ISimpleFS {
 public:
  using Clock = std::chrono::steady_clock;

  LocalFS(std::string root, mode_t default_perm, int64_t opens_limit, std::chrono::seconds open_ttl);
  ~LocalFS() override;

  // A full cache makes room for a new entry by closing expired entries and
  // then those idle longest (synced first); an entry in use (being read,
  // written or examined) is never closed for room.
  //
  // Errors beside the system's (a path holding NUL is EINVAL):
  // ErrLinkOutside (wrapped) from every operation on a path that a link
  // would lead out of its top folder (Remove and Rename: on the way to the
  // entry; the others: also the entry itself);
  // ErrTooManyOpens from Create, ReadAt and WriteAt when the cache is full
  // and every entry in it is in use; "too many opens and fail to clean: %w"
  // instead when room could not be made because syncs failed (the files
  // that failed stay cached), and from Create when its clean pass of
  // expired entries fails; ErrClosed (wrapped) from
  // ReadAt, WriteAt, Stat and a reader's calls on a handle closed under
  // them; ErrExist from Rename onto an existing entry; "seek offset (a) !=
  // required(b)" from ReadAt and WriteAt; Close and Sync return the first
  // failed sync, leaving that file cached.
  Error Close() override;
  Error Create(const std::string& path) override;
  std::pair<std::unique_ptr<io::ReadSeekCloser>, Error> GetFileReader(const std::string& path) override;
  std::pair<std::vector<FileInfo>, Error> ListDir(const std::string& path) override;
  Error MkdirAll(const std::string& path) override;
  std::pair<size_t, Error> ReadAt(const std::string& path, char* buf, size_t n, int64_t off) override;
  Error Remove(const std::string& path) override;
  Error Rename(const std::string& old_path, const std::string& new_path) override;
  std::string Root() const override { return root_; }
  std::pair<FileInfo, Error> Stat(const std::string& path) override;
  Error Sync() override;
  // The data is on disk (fdatasync) when WriteAt returns successfully, so a
  // caller may record the new length right after it.
  std::pair<size_t, Error> WriteAt(const std::string& path, const char* buf, size_t n, int64_t off) override;
  // Starts the bytes' writeback and returns; SyncData (fdatasync) waits for
  // it. A sync the cache runs on such a file (closing it) that fails makes
  // the next SyncData of the path fail too, since the system reports a
  // failed writeback only once.
  std::pair<size_t, Error> WriteAtNoSync(const std::string& path, const char* buf, size_t n, int64_t off) override;
  Error SyncData(const std::string& path) override;
  // Both paths resolved as for Rename; the folders are synced after it
  // (fs_replace.cpp).
  Error Replace(const std::string& old_path, const std::string& new_path) override;
  std::pair<SpaceInfo, Error> DiskSpace(const std::string& path) override;

  // Full path of a relative path: never outside the root by "..". It is
  // lexical (the name the cache and the error texts use); links are
  // resolved when an operation opens the path.
  std::string translate(std::string_view path) const;

  // For tests: how many files the cache holds.
  size_t CachedCount() const;
  bool IsCached(const std::string& path) const;
  // For tests: as if `d` had passed for the top folders held open.
  void AdvanceTopFoldersClock(std::chrono::nanoseconds d) { tops_.AdvanceClockForTests(d); }

 private:
  // One open descriptor shared by the cache and the requests using it. The
  // descriptor is closed when the last holder lets go, so a request that
  // still holds a handle the cache has dropped never meets a reused number.
  struct Handle {
    explicit Handle(int f, std::string p) : fd(f), path(std::move(p)) {}
    ~Handle();
    int fd;
    std::string path;
    std::atomic<bool> closed{false};
    // Leases held now; raised only under opens_mtx_, so a zero seen under
    // the exclusive lock stays zero until it is released.
    std::atomic<int> users{0};
    // When its last use ended, on the cache's use counter (opening counts).
    std::atomic<uint64_t> last_use{0};
    // Written by WriteAtNoSync: bytes may wait for a SyncData.
    std::atomic<bool> unsynced{false};
  };
  struct Entry {
    Clock::time_point last_access;  // when it was opened; never refreshed
    std::shared_ptr<Handle> h;
  };
  // A cached handle taken for one operation. While it lives the entry is in
  // use and never closed to make room; its end marks the entry's last use.
  class Lease {
   public:
    Lease() = default;
    Lease(std::shared_ptr<Handle> h, std::atomic<uint64_t>& uses);  // with opens_mtx_ held
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Handle* operator->() const { return h_.get(); }
    Handle& operator*() const { return *h_; }
    explicit operator bool() const { return h_ != nullptr; }

   private:
    std::shared_ptr<Handle> h_;
    std::atomic<uint64_t>* uses_ = nullptr;
  };

  // The cached handle of `path`, opened when missing, taken for one
  // operation. A reader that may not write gets a read-only handle.
  std::pair<Lease, Error> getFd(const std::string& path, bool for_write);
  // Runs with opens_mtx_ held exclusively.
  Error closeOpens(bool all, const std::unordered_set<std::string>& skip);
  // Closes the entries idle longest until the cache holds at most
  // opens_limit_, so that one more fits; each is synced first, and one
  // whose sync fails stays cached. Runs with opens_mtx_ held exclusively.
  // Errors: ErrTooManyOpens when the rest are in use; "too many opens and
  // fail to clean: %w" wrapping the first failed sync when that left no room.
  Error makeRoom();
  // Syncs (when asked) and retires a handle that has left the cache.
  // Errors: the sync's system error; none without a sync.
  Error retire(const std::shared_ptr<Handle>& h, bool sync);
  // A sync the cache ran on `h` failed: the path's next SyncData fails.
  // Runs with opens_mtx_ held exclusively.
  void syncFailed(const Handle& h) {
    if (h.unsynced.load()) lost_.insert(h.path);
  }
  std::pair<size_t, Error> writeAt(const std::string& path, const char* buf, size_t n, int64_t off, bool sync);
  static Error seekCheck(const Handle& h, int64_t off);
  // Drops the entries of `full` and of everything below it: the path no
  // longer names the cached file, and a later file there must not be
  // shadowed by the old handle.
  void dropEntries(const std::string& full);
  // Lets go of the top folders held when `rel` (from RelOf) names the root
  // or an entry of it, which an operation just removed or moved.
  void forgetTops(const std::string& rel) {
    if (rel.find('/') == std::string::npos) tops_.Forget();
  }

  std::string root_;
  // The root's top folders held open, for lookups below them.
  TopFolders tops_;
  mode_t default_perm_;
  mode_t default_dir_perm_ = 0775;
  int64_t opens_limit_;
  int64_t opens_clean_size_ = 10;
  Clock::duration open_ttl_;
  mutable std::shared_mutex opens_mtx_;
  std::unordered_map<std::string, Entry> opens_;
  // Paths whose unsynced bytes a failed sync of the cache may have lost.
  std::unordered_set<std::string> lost_;
  // Counts the ends of uses (and openings): orders entries by idleness
  // without depending on the clock's resolution.
  std::atomic<uint64_t> uses_{0};
};

// An empty root becomes ".". open_ttl is in seconds.
std::shared_ptr<LocalFS> NewLocalFS(const std::string& root, mode_t default_perm, int64_t opens_limit,
                                    int64_t open_ttl_secs);

}  // namespace fs::local
