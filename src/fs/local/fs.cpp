#include "src/fs/local/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "src/base/clean_path.h"
#include "src/base/unique_fd.h"
#include "src/fs/local/resolve.h"

namespace fs::local {

const Error ErrTooManyOpens = Error::New("too many opened files");
const Error ErrExist = Error::New("file already exists");
const Error ErrClosed = Error::New("file already closed");
const Error ErrLinkOutside = Error::New("symbolic link leads outside its top folder");

namespace {

using resolve::Found;
using resolve::LookupErr;
using resolve::OpenIn;
using resolve::OpenParent;
using resolve::OpenRoot;
using resolve::Parent;
using resolve::RelOf;
using resolve::RemoveTree;

std::string baseName(const std::string& full) {
  std::string p = base::CleanPath(full);
  if (p == "/") return "/";
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string dirName(const std::string& full) {
  auto pos = full.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return full.substr(0, pos);
}

FileInfo infoOf(const std::string& name, const struct stat& st) {
  FileInfo fi;
  fi.name = name;
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = st.st_mode;
  // mod_time's nanosecond clock spans 1678..2262; a time beyond it would
  // overflow, so it is pinned to the end there (mod_sec has it exactly).
  using Clk = std::chrono::system_clock;
  constexpr int64_t kLimit = std::chrono::duration_cast<std::chrono::seconds>(Clk::duration::max()).count() - 1;
  const int64_t sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  if (sec > kLimit) {
    fi.mod_time = Clk::time_point::max();
  } else if (sec < -kLimit) {
    fi.mod_time = Clk::time_point::min();
  } else {
    fi.mod_time = Clk::time_point(std::chrono::duration_cast<Clk::duration>(
        std::chrono::seconds(sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  fi.mod_sec = static_cast<int64_t>(st.st_mtim.tv_sec);
  fi.mod_nsec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  fi.is_dir = S_ISDIR(st.st_mode);
  return fi;
}

// The system calls take NUL-terminated names, so a NUL inside a path would
// quietly name a shorter one ("a\0b" is "a"; "\0" is the root, and a Remove
// of it empties everything). Refuse it as the kernel refuses bad names.
Error nulCheck(const char* op, const std::string& full) {
  if (full.find('\0') == std::string::npos) return Error();
  return Error::Sys(op, full, EINVAL);
}

// Syncs a folder so that a rename or creation inside it survives a crash.
Error syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::Sys("open", dir, errno);
  Error err;
  if (::fsync(fd) != 0) err = Error::Sys("sync", dir, errno);
  ::close(fd);
  return err;
}

// The same for a folder already opened (dirfd, or `dir` by its name when
// dirfd is AT_FDCWD); `dir` names it in the error.
Error syncDirAt(int dirfd, const std::string& dir) {
  if (dirfd == AT_FDCWD) return syncDir(dir);
  base::UniqueFd fd(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return Error::Sys("sync", dir, errno);
  return Error();
}

// Makes the folder `dir` and every missing one above it, by name: the root
// and the folders leading to it are the operator's, links and all.
Error mkdirByName(const std::string& dir, mode_t perm) {
  struct stat st;
  std::vector<std::string> chain;
  for (std::string p = dir;; p = dirName(p)) {
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::Sys("mkdir", p, ENOTDIR);
      break;
    }
    chain.push_back(p);
    std::string parent = dirName(p);
    if (parent == p) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (::mkdir(it->c_str(), perm) != 0) {
      int e = errno;
      // Someone else made it meanwhile: fine when it is a folder.
      if (::lstat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return Error::Sys("mkdir", *it, e);
    }
    (void)syncDir(dirName(*it));  // best effort, as in Create
  }
  return Error();
}

int renameNoReplace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, 1 /* RENAME_NOREPLACE */));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The reader handed out by GetFileReader; its caller owns it.
class FileReader final : public io::ReadSeekCloser {
 public:
  FileReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileReader() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Error Close() override {
    if (fd_ < 0) return Error::Wrap("close " + path_, ErrClosed);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error::Sys("close", path_, errno);
    return Error();
  }
  std::pair<size_t, Error> Read(char* buf, size_t n) override {
    if (fd_ < 0) return {0, Error::Wrap("read " + path_, ErrClosed)};
    if (n == 0) return {0, Error()};
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return {0, Error::Sys("read", path_, errno)};
      if (r == 0) return {0, errors::ErrEOF};
      return {static_cast<size_t>(r), Error()};
    }
  }
  std::pair<int64_t, Error> ReadFrom(io::Reader& src) override {
    if (fd_ < 0) return {0, Error::Wrap("write " + path_, ErrClosed)};
    std::vector<char> buf(64 * 1024);
    int64_t total = 0;
    for (;;) {
      auto [n, rerr] = src.Read(buf.data(), buf.size());
      size_t done = 0;
      while (done < n) {
        ssize_t w = ::write(fd_, buf.data() + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return {total, Error::Sys("write", path_, errno)};
        done += static_cast<size_t>(w);
        total += w;
      }
      if (rerr.Is(errors::ErrEOF)) return {total, Error()};
      if (rerr) return {total, rerr};
    }
  }
  std::pair<int64_t, Error> Seek(int64_t offset, int whence) override {
    if (fd_ < 0) return {0, Error::Wrap("seek " + path_, ErrClosed)};
    int w = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : whence == 2 ? SEEK_END : -1;
    if (w < 0) return {0, Error::Sys("seek", path_, EINVAL)};
    off_t pos = ::lseek(fd_, static_cast<off_t>(offset), w);
    if (pos < 0) return {0, Error::Sys("seek", path_, errno)};
    return {static_cast<int64_t>(pos), Error()};
  }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

namespace {

// The clock counts nanoseconds, which end after about 292 years: a longer
// lifetime is as good as forever and must not wrap around to a negative one.
LocalFS::Clock::duration clampTTL(std::chrono::seconds ttl) {
  using D = LocalFS::Clock::duration;
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::seconds>(D::max());
  constexpr auto kMin = std::chrono::duration_cast<std::chrono::seconds>(D::min());
  if (ttl >= kMax) return D::max();
  if (ttl <= kMin) return D::min();
  return ttl;
}

}  // namespace

LocalFS::LocalFS(std::string root, mode_t default_perm, int64_t opens_limit, std::chrono::seconds open_ttl)
    : root_(root.empty() ? "." : std::move(root)),
      tops_(root_),
      default_perm_(default_perm),
      opens_limit_(opens_limit),
      open_ttl_(clampTTL(open_ttl)) {}

LocalFS::~LocalFS() = default;

std::shared_ptr<LocalFS> NewLocalFS(const std::string& root, mode_t default_perm, int64_t opens_limit,
                                    int64_t open_ttl_secs) {
  return std::make_shared<LocalFS>(root, default_perm, opens_limit, std::chrono::seconds(open_ttl_secs));
}

std::string LocalFS::translate(std::string_view path) const {
  std::string rooted("/");
  rooted.append(path);
  return base::JoinPath(root_, base::CleanPath(rooted));
}

Error LocalFS::Close() {
  std::unique_lock lk(opens_mtx_);
  for (auto it = opens_.begin(); it != opens_.end();) {
    // Synced while still cached: a file whose data did not reach the disk
    // stays open and cached, for the caller to retry.
    if (::fsync(it->second.h->fd) != 0) {
      syncFailed(*it->second.h);
      return Error::Sys("sync", it->second.h->path, errno);
    }
    std::shared_ptr<Handle> h = std::move(it->second.h);
    it = opens_.erase(it);
    (void)retire(h, false);  // synced above; without a sync it cannot fail
  }
  return Error();
}

Error LocalFS::Create(const std::string& path) {
  std::unique_lock lk(opens_mtx_);
  if (static_cast<int64_t>(opens_.size()) > opens_limit_) {
    Error err = closeOpens(true, {});
    if (err) return Error::Wrap("too many opens and fail to clean", err);
    if (Error room = makeRoom()) return room;
  }
  const std::string full = translate(path);
  if (Error err = nulCheck("open", full)) return err;
  const Parent dir = OpenParent(tops_, root_, full, RelOf(path));
  if (dir.err != 0) return LookupErr("open", full, dir.err);
  // O_EXCL never follows a link in the last place; O_NOFOLLOW says so too.
  int fd = ::openat(dir.dirfd, dir.name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, default_perm_);
  if (fd < 0) return Error::Sys("open", full, errno);
  auto h = std::make_shared<Handle>(fd, full);
  h->last_use.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  auto it = opens_.find(full);
  if (it != opens_.end()) {
    // The cached file was removed or moved away; the new one takes its place.
    std::shared_ptr<Handle> old = std::move(it->second.h);
    it->second = Entry{Clock::now(), std::move(h)};
    (void)retire(old, false);  // without a sync it cannot fail
  } else {
    opens_.emplace(full, Entry{Clock::now(), std::move(h)});
  }
  lk.unlock();
  // The new name should outlive a crash as the caller's record of it will;
  // a failure here is not the caller's to handle.
  (void)syncDirAt(dir.dirfd, dirName(full));
  return Error();
}

std::pair<std::unique_ptr<io::ReadSeekCloser>, Error> LocalFS::GetFileReader(const std::string& path) {
  const std::string full = translate(path);
  if (Error err = nulCheck("open", full)) return {nullptr, err};
  // Non-blocking for the open only: opening a FIFO to read would otherwise
  // wait for a writer, holding the request's thread for good.
  Found f = OpenIn(tops_, root_, RelOf(path), O_RDONLY | O_NONBLOCK);
  if (f.err != 0) return {nullptr, LookupErr("open", full, f.err)};
  if (int fl = ::fcntl(f.fd.Get(), F_GETFL); fl < 0 || ::fcntl(f.fd.Get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return {nullptr, Error::Sys("open", full, errno)};
  }
  return {std::make_unique<FileReader>(f.fd.Release(), full), Error()};
}

std::pair<std::vector<FileInfo>, Error> LocalFS::ListDir(const std::string& path) {
  const std::string full = translate(path);
  if (Error err = nulCheck("open", full)) return {{}, err};
  Found dir = OpenIn(tops_, root_, RelOf(path), O_RDONLY | O_DIRECTORY);
  if (dir.err != 0) return {{}, LookupErr("open", full, dir.err)};
  const int dfd = dir.fd.Release();
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dfd);
    return {{}, Error::Sys("readdirent", full, e)};
  }
  std::vector<FileInfo> out;
  Error err;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(d);
    if (de == nullptr) {
      if (errno != 0) err = Error::Sys("readdirent", full, errno);
      break;
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed while listing
      err = Error::Sys("lstat", base::JoinPath(full, name), errno);
      break;
    }
    out.push_back(infoOf(name, st));
  }
  ::closedir(d);
  if (err) return {{}, err};
  std::sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return {std::move(out), Error()};
}

Error LocalFS::MkdirAll(const std::string& path) {
  const std::string full = translate(path);
  if (Error err = nulCheck("mkdir", full)) return err;
  const std::string root_name = translate("");
  Found root = OpenRoot(root_);
  if (root.err == ENOENT) {
    if (Error err = mkdirByName(root_name, default_dir_perm_)) return err;
    root = OpenRoot(root_);
  }
  if (root.err != 0) return Error::Sys("mkdir", root_name, root.err);
  // Top down, each folder looked up from the root again, so that a link met
  // on the way is followed only inside its top folder.
  const std::string rel = RelOf(path);
  base::UniqueFd held;  // the folder found or made last
  int parent = root.fd.Get();
  for (size_t at = 0; at < rel.size();) {
    size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    const std::string prefix = rel.substr(0, end);
    const std::string name = rel.substr(at, end - at);
    const std::string p = translate(prefix);
    Found f = OpenIn(root.fd.Get(), prefix, O_PATH | O_DIRECTORY);
    if (f.err == ENOENT) {
      if (::mkdirat(parent, name.c_str(), default_dir_perm_) == 0) {
        (void)syncDirAt(parent, dirName(p));  // best effort, as in Create
        f = OpenIn(root.fd.Get(), prefix, O_PATH | O_DIRECTORY);
      } else if (errno == EEXIST) {
        // Someone else made it meanwhile (fine when it is a folder), or a
        // link that leads nowhere holds the name.
        f = OpenIn(root.fd.Get(), prefix, O_PATH | O_DIRECTORY);
        if (f.err == ENOENT) f.err = EEXIST;
      } else {
        return Error::Sys("mkdir", p, errno);
      }
    }
    if (f.err != 0) return LookupErr("mkdir", p, f.err);
    held = std::move(f.fd);
    parent = held.Get();
    at = end + 1;
  }
  return Error();
}

std::pair<LocalFS::Lease, Error> LocalFS::getFd(const std::string& path, bool for_write) {
  const std::string full = translate(path);
  std::unique_lock lk(opens_mtx_);
  if (Error err = nulCheck("open", full)) return {Lease(), err};
  auto it = opens_.find(full);
  if (it != opens_.end()) return {Lease(it->second.h, uses_), Error()};
  if (static_cast<int64_t>(opens_.size()) > opens_limit_) {
    // Expired entries go first; a partial pass keeps the lock brief.
    (void)closeOpens(false, {});
    if (Error err = makeRoom()) return {Lease(), err};
  }
  Found f = OpenIn(tops_, root_, RelOf(path), O_RDWR);
  if (f.err != 0 && !for_write && (f.err == EACCES || f.err == EROFS)) f = OpenIn(tops_, root_, RelOf(path), O_RDONLY);
  if (f.err != 0) return {Lease(), LookupErr("open", full, f.err)};
  auto h = std::make_shared<Handle>(f.fd.Release(), full);
  h->last_use.store(uses_.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  opens_.emplace(full, Entry{Clock::now(), h});
  (void)closeOpens(false, {full});
  return {Lease(std::move(h), uses_), Error()};
}

Error LocalFS::seekCheck(const Handle& h, int64_t off) {
  off_t pos = ::lseek(h.fd, static_cast<off_t>(off), SEEK_SET);
  if (pos < 0) return Error::Sys("seek", h.path, errno);
  if (static_cast<int64_t>(pos) != off) {
    char msg[96];
    std::snprintf(msg, sizeof msg, "seek offset (%lld) != required(%lld)", static_cast<long long>(pos),
                  static_cast<long long>(off));
    return Error::New(msg);
  }
  return Error();
}

std::pair<size_t, Error> LocalFS::ReadAt(const std::string& path, char* buf, size_t n, int64_t off) {
  auto [h, err] = getFd(path, false);
  if (err) return {0, err};
  if (h->closed.load()) return {0, Error::Wrap("read " + h->path, ErrClosed)};
  if (Error e = seekCheck(*h, off)) return {0, e};
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(h->fd, buf + done, n - done, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {done, Error::Sys("read", h->path, errno)};
    if (r == 0) return {done, errors::ErrEOF};
    done += static_cast<size_t>(r);
  }
  return {done, Error()};
}

std::pair<size_t, Error> LocalFS::WriteAt(const std::string& path, const char* buf, size_t n, int64_t off) {
  return writeAt(path, buf, n, off, true);
}

std::pair<size_t, Error> LocalFS::WriteAtNoSync(const std::string& path, const char* buf, size_t n, int64_t off) {
  return writeAt(path, buf, n, off, false);
}

Error LocalFS::SyncData(const std::string& path) {
  auto [h, err] = getFd(path, true);
  if (err) return err;
  Error out;
  if (::fdatasync(h->fd) != 0) out = Error::Sys("sync", h->path, errno);
  // Looked at after the sync: a sync of the cache that ran meanwhile, and
  // took the failure this one would have reported, has noted it by now.
  std::unique_lock lk(opens_mtx_);
  if (lost_.erase(h->path) > 0 && !out) out = Error::Sys("sync", h->path, EIO);
  return out;
}

std::pair<size_t, Error> LocalFS::writeAt(const std::string& path, const char* buf, size_t n, int64_t off,
                                          bool sync) {
  auto [h, err] = getFd(path, true);
  if (err) return {0, err};
  if (h->closed.load()) return {0, Error::Wrap("write " + h->path, ErrClosed)};
  if (Error e = seekCheck(*h, off)) return {0, e};
  if (!sync) h->unsynced.store(true);
  struct stat before;
  if (::fstat(h->fd, &before) != 0) return {0, Error::Sys("stat", h->path, errno)};
  // A large write goes to the page cache in pieces, and each finished piece
  // is handed to the disk at once (sync_file_range only starts the
  // writeback), so the disk writes one piece while the next is copied; the
  // fdatasync below then waits for the rest. Without this the disk would
  // sit idle until the whole write was copied. Without the sync, the whole
  // write is handed on, for the caller's SyncData to wait for.
  constexpr size_t kPiece = 1 << 20;
  const bool pieces = !sync || n > 2 * kPiece;
  size_t done = 0, started = 0;
  while (done < n) {
    const size_t want = n - done > kPiece && pieces ? kPiece - (done % kPiece) : n - done;
    ssize_t w = ::pwrite(h->fd, buf + done, want, static_cast<off_t>(off) + static_cast<off_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      // A write cut short (a full disk) gives back what it took, so the
      // space is there again for the store and for the retry.
      if (before.st_size < static_cast<off_t>(off) + static_cast<off_t>(done)) {
        (void)::ftruncate(h->fd, before.st_size);
      }
      return {done, Error::Sys("write", h->path, e)};
    }
    done += static_cast<size_t>(w);
#ifdef SYNC_FILE_RANGE_WRITE
    const bool hint = sync ? pieces && done - started >= kPiece && done < n : done - started >= kPiece || done == n;
    if (hint) {
      // A hint: a failure here shows again in the fdatasync.
      (void)::sync_file_range(h->fd, static_cast<off_t>(off) + static_cast<off_t>(started),
                              static_cast<off_t>(done - started), SYNC_FILE_RANGE_WRITE);
      started = done;
    }
#endif
  }
  if (sync && n > 0 && ::fdatasync(h->fd) != 0) return {done, Error::Sys("sync", h->path, errno)};
  return {done, Error()};
}

Error LocalFS::Remove(const std::string& path) {
  const std::string full = translate(path);
  if (Error err = nulCheck("unlinkat", full)) return err;
  const Parent dir = OpenParent(tops_, root_, full, RelOf(path));
  // A folder that is not there holds nothing to remove.
  if (dir.err != 0 && dir.err != ENOENT) return LookupErr("unlinkat", full, dir.err);
  if (dir.err == 0) {
    // The entry itself goes: a link, never what it names.
    if (int e = RemoveTree(dir.dirfd, dir.name.c_str())) return Error::Sys("unlinkat", full, e);
  }
  dropEntries(full);
  forgetTops(RelOf(path));
  return Error();
}

Error LocalFS::Rename(const std::string& old_path, const std::string& new_path) {
  const std::string from = translate(old_path);
  const std::string to = translate(new_path);
  if (Error err = nulCheck("stat", from)) return err;
  if (Error err = nulCheck("lstat", to)) return err;
  const std::string from_rel = RelOf(old_path);
  const std::string to_rel = RelOf(new_path);
  // The source must be there, and what it names must be inside too.
  if (Found f = OpenIn(tops_, root_, from_rel, O_PATH); f.err != 0) return LookupErr("stat", from, f.err);
  const Parent src = OpenParent(tops_, root_, from, from_rel);
  if (src.err != 0) return LookupErr("stat", from, src.err);
  const Parent dst = OpenParent(tops_, root_, to, to_rel);
  if (dst.err != 0) return LookupErr("lstat", to, dst.err);
  struct stat st;
  if (::fstatat(dst.dirfd, dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return ErrExist;
  if (errno != ENOENT) return Error::Sys("lstat", to, errno);
  // RENAME_NOREPLACE closes the window between the check and the rename;
  // file systems without it fall back to the plain rename after the check.
  if (renameNoReplace(src.dirfd, src.name.c_str(), dst.dirfd, dst.name.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) return ErrExist;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return Error::Sys("rename", from + " " + to, e);
    if (::renameat(src.dirfd, src.name.c_str(), dst.dirfd, dst.name.c_str()) != 0) {
      return Error::Sys("rename", from + " " + to, errno);
    }
  }
  dropEntries(from);
  dropEntries(to);
  forgetTops(from_rel);
  forgetTops(to_rel);
  // Make the move itself durable.
  const std::string to_dir = dirName(to);
  if (Error err = syncDirAt(dst.dirfd, to_dir)) return err;
  const std::string from_dir = dirName(from);
  if (from_dir != to_dir) {
    if (Error err = syncDirAt(src.dirfd, from_dir)) return err;
  }
  return Error();
}

std::pair<FileInfo, Error> LocalFS::Stat(const std::string& path) {
  const std::string full = translate(path);
  if (Error err = nulCheck("stat", full)) return {FileInfo{}, err};
  std::optional<Lease> h;
  {
    std::shared_lock lk(opens_mtx_);
    auto it = opens_.find(full);
    if (it != opens_.end()) h.emplace(it->second.h, uses_);
  }
  struct stat st;
  if (h) {
    if ((*h)->closed.load()) return {FileInfo{}, Error::Wrap("stat " + full, ErrClosed)};
    if (::fstat((*h)->fd, &st) != 0) return {FileInfo{}, Error::Sys("stat", full, errno)};
    return {infoOf(baseName(full), st), Error()};
  }
  Found f = OpenIn(tops_, root_, RelOf(path), O_PATH);
  if (f.err != 0) return {FileInfo{}, LookupErr("stat", full, f.err)};
  if (::fstat(f.fd.Get(), &st) != 0) return {FileInfo{}, Error::Sys("stat", full, errno)};
  return {infoOf(baseName(full), st), Error()};
}

Error LocalFS::Sync() {
  std::unique_lock lk(opens_mtx_);
  return closeOpens(true, {});
}

}  // namespace fs::local
