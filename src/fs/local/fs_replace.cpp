// LocalFS's replacing rename and its report of the disk's space.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/unique_fd.h"
#include "src/fs/local/fs.h"
#include "src/fs/local/resolve.h"

namespace fs::local {

namespace {

using resolve::Found;
using resolve::LookupErr;
using resolve::OpenIn;
using resolve::OpenParent;
using resolve::Parent;
using resolve::RelOf;

// Syncs the folder dirfd (or `dir` by name for AT_FDCWD), so that the
// rename inside it survives a crash.
Error syncFolder(int dirfd, const std::string& dir) {
  base::UniqueFd fd(dirfd == AT_FDCWD ? ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return Error::Sys("open", dir, errno);
  if (::fsync(fd.Get()) != 0) return Error::Sys("sync", dir, errno);
  return Error();
}

std::string folderOf(const std::string& full) {
  size_t at = full.rfind('/');
  return at == std::string::npos ? "." : at == 0 ? "/" : full.substr(0, at);
}

}  // namespace

Error LocalFS::Replace(const std::string& old_path, const std::string& new_path) {
  const std::string from = translate(old_path);
  const std::string to = translate(new_path);
  if (from.find('\0') != std::string::npos) return Error::Sys("rename", from, EINVAL);
  if (to.find('\0') != std::string::npos) return Error::Sys("rename", to, EINVAL);
  const Parent src = OpenParent(tops_, root_, from, RelOf(old_path));
  if (src.err != 0) return LookupErr("rename", from, src.err);
  const Parent dst = OpenParent(tops_, root_, to, RelOf(new_path));
  if (dst.err != 0) return LookupErr("rename", to, dst.err);
  struct stat st;
  if (::fstatat(dst.dirfd, dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Error::Sys("rename", to, EISDIR);
  }
  if (::renameat(src.dirfd, src.name.c_str(), dst.dirfd, dst.name.c_str()) != 0) {
    return Error::Sys("rename", from + " " + to, errno);
  }
  dropEntries(from);
  dropEntries(to);
  forgetTops(RelOf(old_path));
  forgetTops(RelOf(new_path));
  if (Error err = syncFolder(dst.dirfd, folderOf(to))) return err;
  if (folderOf(from) != folderOf(to)) return syncFolder(src.dirfd, folderOf(from));
  return Error();
}

std::pair<SpaceInfo, Error> LocalFS::DiskSpace(const std::string& path) {
  const std::string full = translate(path);
  Found f = OpenIn(tops_, root_, RelOf(path), O_PATH);
  if (f.err != 0) return {SpaceInfo{}, LookupErr("statvfs", full, f.err)};
  struct statvfs sv;
  if (::fstatvfs(f.fd.Get(), &sv) != 0) return {SpaceInfo{}, Error::Sys("statvfs", full, errno)};
  SpaceInfo out;
  out.available = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  out.used = static_cast<uint64_t>(sv.f_blocks - sv.f_bfree) * sv.f_frsize;
  return {out, Error()};
}

}  // namespace fs::local
