// TopFolders: LocalFS's open descriptors of the storage root's top folders
// ("files", "uploadings"), so that a lookup below one is a single
// openat2(RESOLVE_BENEATH) from the folder held open instead of opening
// the root and the folder by their names again for every request (each
// open and close takes the lock of the process's descriptor table, which
// all request threads share).
//
// The root and its top folders are the operator's, links and all: a top
// folder is opened by its full name from the root's name, as before. The
// operator may swap either for another (a link pointed elsewhere, a folder
// renamed away and another put in its place), so a held folder is checked
// against its name (a stat of the name beside an fstat of the held one) at
// most once every kRecheck, and at once when a lookup below it found
// nothing (ENOENT, ESTALE: the folder may be gone or replaced). So a swap
// is followed within kRecheck, and a lookup that would fail is never
// answered from a folder the name no longer leads to.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/unique_fd.h"

namespace fs::local {

class TopFolders {
 public:
  // How long a held folder is used without looking at its name again.
  static constexpr std::chrono::seconds kRecheck{1};

  // One top folder, open with O_PATH | O_DIRECTORY, and what it is.
  struct Dir {
    base::UniqueFd fd;
    dev_t dev = 0;
    ino_t ino = 0;
  };
  // A folder taken for one lookup: it stays open while held, even when
  // the cache lets go of it meanwhile. err is the errno of a failed open.
  struct Held {
    std::shared_ptr<const Dir> dir;
    int err = 0;
    int Fd() const { return dir ? dir->fd.Get() : -1; }
  };

  explicit TopFolders(std::string root) : root_(std::move(root)) {}

  // The top folder `name` (one element of a cleaned path: no "/", not
  // empty, no "." or ".."): the one held, or opened by its name when none
  // is held or its name leads elsewhere now. `now_check` looks at the name
  // now, whenever it was looked at last (for the operations that change
  // the tree). Errors (err): the system's for opening root/name (ENOENT,
  // ENOTDIR, EACCES, ...).
  Held Get(std::string_view name, bool now_check = false);

  // After a lookup below `was` (from Get) found nothing: the folder the
  // name leads to now, when that is another one; an empty Held (no dir,
  // err 0) when it is still `was`. Errors (err) as Get's.
  Held Recheck(std::string_view name, const Held& was);

  // Lets go of every held folder: LocalFS itself removed, moved or
  // replaced an entry of the root.
  void Forget();

  // For tests: moves this cache's clock forward, as if `d` had passed.
  void AdvanceClockForTests(std::chrono::nanoseconds d) { skew_ns_.fetch_add(d.count()); }

 private:
  struct Slot {
    std::string name;
    std::shared_ptr<const Dir> dir;
    // When the name was last looked at (nowNs); claimed by a CAS so that
    // one lookup looks while the others go on with the folder held.
    std::atomic<int64_t> checked{0};
  };
  // Held folders beyond this many are opened for one lookup only: the
  // handlers use two top folders, and a path's first element is never
  // the client's choice alone, but the cache stays bounded regardless.
  static constexpr size_t kMaxSlots = 16;

  int64_t nowNs() const;
  // Whether root/name still leads to `d` (same device and inode).
  bool stillLeadsTo(std::string_view name, const Dir& d) const;
  // Opens root/name and holds it in place of what was held; drops the
  // slot when the open fails.
  Held reopen(std::string_view name);

  const std::string root_;
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::atomic<int64_t> skew_ns_{0};
};

}  // namespace fs::local
