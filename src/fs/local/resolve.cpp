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

namespace {

// Opens `rest` below the held top folder `top` (named `name`); a lookup
// that finds nothing looks at the name again and, when it leads to another
// folder now, looks there.
Found openBelow(TopFolders& tops, std::string_view name, std::string_view rest, int flags, bool now_check) {
  TopFolders::Held top = tops.Get(name, now_check);
  if (top.err != 0) return failed(top.err);
  base::UniqueFd in = base::OpenBeneath(top.Fd(), rest, flags);
  if (in) return Found{std::move(in)};
  const int e = errno;
  if (e != ENOENT && e != ESTALE) return failed(e);
  TopFolders::Held now = tops.Recheck(name, top);
  if (now.err != 0) return failed(now.err);
  if (!now.dir) return failed(e);
  in = base::OpenBeneath(now.Fd(), rest, flags);
  if (!in) return failed(errno);
  return Found{std::move(in)};
}

}  // namespace

Found OpenIn(TopFolders& tops, const std::string& root, const std::string& rel, int flags) {
  const size_t slash = rel.find('/');
  if (rel.empty() || slash == std::string::npos) {
    // The root, or an entry of it, by name as always: one open from the
    // root's full name.
    std::string full = root;
    if (!rel.empty()) {
      full.push_back('/');
      full.append(rel);
    }
    base::UniqueFd fd(::open(full.c_str(), flags | O_CLOEXEC));
    if (!fd) return failed(errno);
    return Found{std::move(fd)};
  }
  const std::string_view r(rel);
  return openBelow(tops, r.substr(0, slash), r.substr(slash + 1), flags, false);
}

Parent OpenParent(TopFolders& tops, const std::string& root, const std::string& full, const std::string& rel) {
  Parent p;
  if (rel.empty()) {
    p.name = full;
    return p;
  }
  const size_t slash = rel.rfind('/');
  if (slash == std::string::npos) {
    Found r = OpenRoot(root);
    if (r.err != 0) {
      p.err = r.err;
      return p;
    }
    p.fd = std::move(r.fd);
    p.dirfd = p.fd.Get();
    p.name = rel;
    return p;
  }
  p.name = rel.substr(slash + 1);
  const std::string_view folder = std::string_view(rel).substr(0, slash);
  const size_t first = folder.find('/');
  if (first == std::string_view::npos) {
    // The entry lies in the top folder itself: the folder held serves.
    p.top = tops.Get(folder, true);
    p.err = p.top.err;
    p.dirfd = p.err == 0 ? p.top.Fd() : AT_FDCWD;
    return p;
  }
  Found d = openBelow(tops, folder.substr(0, first), folder.substr(first + 1), O_PATH | O_DIRECTORY, true);
  if (d.err != 0) {
    p.err = d.err;
    return p;
  }
  p.fd = std::move(d.fd);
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
