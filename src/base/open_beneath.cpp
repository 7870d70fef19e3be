#include "src/base/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if __has_include(<linux/openat2.h>) && defined(SYS_openat2)
#include <linux/openat2.h>
#define FERRYDOCK_HAVE_OPENAT2 1
#else
#define FERRYDOCK_HAVE_OPENAT2 0
#endif

namespace base {

namespace {

// As the kernel's own limit on links in one lookup.
constexpr int kMaxLinks = 40;

using beneath_internal::Resolver;

bool probeOpenat2() {
#if FERRYDOCK_HAVE_OPENAT2
  struct open_how how {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long r = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  if (r >= 0) {
    ::close(static_cast<int>(r));
    return true;
  }
  // An older kernel does not know the call; a sandbox may refuse it. Any
  // other failure is the working folder's, and the call itself works.
  return errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != E2BIG && errno != EOPNOTSUPP;
#else
  return false;
#endif
}

bool haveOpenat2() {
  static const bool have = probeOpenat2();
  return have;
}

// -1: not decided yet; otherwise a Resolver.
std::atomic<int> g_resolver{-1};

// Appends the elements of `p` to `todo` so that the first comes out first
// (todo is used from its back); empty and "." elements name nothing.
void pushElements(std::vector<std::string>& todo, std::string_view p) {
  const size_t at = todo.size();
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string_view::npos) end = p.size();
    std::string_view e = p.substr(i, end - i);
    if (!e.empty() && e != ".") todo.emplace_back(e);
    i = end + 1;
  }
  std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(at), todo.end());
}

bool readLink(int dirfd, const std::string& name, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    buf.resize(buf.size() * 2);
  }
}

// One element at a time: every folder is entered with O_NOFOLLOW, every
// link read and its target walked in its place, and ".." goes back to the
// folder entered before, never above `dirfd`. An entry replaced by a link
// between the look and the open fails the O_NOFOLLOW open and is looked at
// again.
UniqueFd walk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  const bool follow_last = (flags & O_NOFOLLOW) == 0 && (flags & (O_CREAT | O_EXCL)) != (O_CREAT | O_EXCL);
  std::vector<UniqueFd> entered;  // the folders below dirfd, innermost last
  std::vector<std::string> todo;
  pushElements(todo, rel);
  int links = 0;
  auto cur = [&] { return entered.empty() ? dirfd : entered.back().Get(); };
  // The entry turned into a link while it was opened: look again.
  auto again = [&](std::string name) {
    todo.push_back(std::move(name));
    return ++links <= kMaxLinks;
  };
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == "..") {
      if (entered.empty()) {
        errno = EXDEV;
        return UniqueFd();
      }
      entered.pop_back();
      continue;
    }
    const bool last = todo.empty();
    if (last && !follow_last) return UniqueFd(::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode));
    struct stat st;
    if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && last && (flags & O_CREAT) != 0) {
        return UniqueFd(::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode));
      }
      return UniqueFd();
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        errno = ELOOP;
        return UniqueFd();
      }
      std::string target;
      if (!readLink(cur(), name, target)) return UniqueFd();
      if (target.empty()) {
        errno = ENOENT;
        return UniqueFd();
      }
      if (target[0] == '/') {
        errno = EXDEV;
        return UniqueFd();
      }
      pushElements(todo, target);
      continue;
    }
    if (!last) {
      UniqueFd next(::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        const int e = errno;
        if (::fstatat(cur(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          if (again(std::move(name))) continue;
          errno = ELOOP;
          return UniqueFd();
        }
        errno = e;
        return UniqueFd();
      }
      entered.push_back(std::move(next));
      continue;
    }
    UniqueFd fd(::openat(cur(), name.c_str(), flags | O_NOFOLLOW, mode));
    if (!fd) {
      if (errno == ELOOP && again(std::move(name))) continue;
      return UniqueFd();
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    if ((flags & O_PATH) != 0 && ::fstat(fd.Get(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (again(std::move(name))) continue;
      errno = ELOOP;
      return UniqueFd();
    }
    return fd;
  }
  // The path ended in a folder already entered ("", ".", or a link's "..").
  return UniqueFd(::openat(cur(), ".", flags, mode));
}

#if FERRYDOCK_HAVE_OPENAT2
UniqueFd viaOpenat2(int dirfd, std::string_view rel, int flags, mode_t mode) {
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // A mode without O_CREAT or O_TMPFILE is refused (O_TMPFILE includes the
  // bit of O_DIRECTORY, so it is compared whole).
  const bool makes = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  how.mode = makes ? mode : 0;
  // Magic links (/proc) could lead anywhere; RESOLVE_BENEATH already keeps
  // them out, this says it once more.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const std::string path = rel.empty() ? std::string(".") : std::string(rel);
  // EAGAIN: a rename elsewhere raced the lookup of a "..", which the kernel
  // refuses to trust; it usually goes through at once, else the walk does it.
  for (int tries = 0; tries < 8; ++tries) {
    long r = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
    if (r >= 0) return UniqueFd(static_cast<int>(r));
    if (errno != EAGAIN && errno != EINTR) return UniqueFd();
  }
  return walk(dirfd, rel, flags, mode);
}
#endif

}  // namespace

UniqueFd OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
#if FERRYDOCK_HAVE_OPENAT2
  if (beneath_internal::Current() == Resolver::kOpenat2) return viaOpenat2(dirfd, rel, flags, mode);
#endif
  return walk(dirfd, rel, flags, mode);
}

namespace beneath_internal {

Resolver Current() {
  int r = g_resolver.load(std::memory_order_acquire);
  if (r < 0) {
    const int decided = static_cast<int>(haveOpenat2() ? Resolver::kOpenat2 : Resolver::kWalk);
    // A test's choice made meanwhile stands.
    g_resolver.compare_exchange_strong(r, decided, std::memory_order_acq_rel);
    r = g_resolver.load(std::memory_order_acquire);
  }
  return static_cast<Resolver>(r);
}

bool HaveOpenat2() { return haveOpenat2(); }

Resolver SetForTests(Resolver r) {
  const Resolver before = Current();
  if (r == Resolver::kOpenat2 && !haveOpenat2()) r = Resolver::kWalk;
  g_resolver.store(static_cast<int>(r), std::memory_order_release);
  return before;
}

}  // namespace beneath_internal

}  // namespace base
