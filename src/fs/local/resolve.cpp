#include "src/fs/local/resolve.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "src/base/clean_path.h"
#include "src/base/open_beneath.h"
#include "src/fs/local/fs.h"

namespace fs::local::resolve {

namespace {

Found failed(int e) { return Found{base::UniqueFd(), e}; }

}  // namespace

std::string RelOf(std::string_view path) {
  std::string rooted("/");
  rooted.append(path);
  std::string c = base::CleanPath(rooted);
  return c.size() == 1 ? std::string() : c.substr(1);
}

Found OpenRoot(const std::string& root) {
  base::UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failed(errno);
  return Found{std::move(fd)};
}

Found OpenIn(int rootfd, const std::string& rel, int flags) {
  if (rel.empty()) {
    base::UniqueFd fd(::openat(rootfd, ".", flags | O_CLOEXEC));
    if (!fd) return failed(errno);
    return Found{std::move(fd)};
  }
  // The top folder is taken by its name, a link there included: like the
  // root and the folders leading to it, the storage root's own entries are
  // the operator's (the files kept on another disk, say). Below it, a link
  // is followed only while it stays inside.
  const size_t slash = rel.find('/');
  const std::string top = rel.substr(0, slash);
  const int top_flags = slash == std::string::npos ? flags : O_PATH | O_DIRECTORY;
  base::UniqueFd fd(::openat(rootfd, top.c_str(), top_flags | O_CLOEXEC));
  if (!fd) return failed(errno);
  if (slash == std::string::npos) return Found{std::move(fd)};
  base::UniqueFd in = base::OpenBeneath(fd.Get(), std::string_view(rel).substr(slash + 1), flags);
  if (!in) return failed(errno);
  return Found{std::move(in)};
}

Found OpenIn(const std::string& root, const std::string& rel, int flags) {
  Found r = OpenRoot(root);
  if (r.err != 0) return r;
  return OpenIn(r.fd.Get(), rel, flags);
}

Parent OpenParent(const std::string& root, const std::string& full, const std::string& rel) {
  Parent p;
  if (rel.empty()) {
    p.name = full;
    return p;
  }
  Found r = OpenRoot(root);
  if (r.err != 0) {
    p.err = r.err;
    return p;
  }
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    p.fd = std::move(r.fd);
    p.name = rel;
  } else {
    Found d = OpenIn(r.fd.Get(), rel.substr(0, slash), O_PATH | O_DIRECTORY);
    if (d.err != 0) {
      p.err = d.err;
      return p;
    }
    p.fd = std::move(d.fd);
    p.name = rel.substr(slash + 1);
  }
  p.dirfd = p.fd.Get();
  return p;
}

Error LookupErr(std::string_view op, const std::string& full, int e) {
  if (e == EXDEV) return Error::Wrap(std::string(op) + " " + full, ErrLinkOutside);
  return Error::Sys(op, full, e);
}

int RemoveTree(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    // Replaced by a file or link since the unlink: that one goes now.
    if (errno == ENOTDIR || errno == ELOOP) return ::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT ? 0 : errno;
    return errno;
  }
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // A folder removed while it was read ends its listing early; the
      // removal below tells.
      if (errno != 0 && errno != ENOENT) err = errno;
      break;
    }
    if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0) continue;
    if ((err = RemoveTree(::dirfd(d), ent->d_name)) != 0) break;
  }
  ::closedir(d);
  if (err != 0) return err;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
  return errno;
}

}  // namespace fs::local::resolve
