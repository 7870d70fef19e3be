// OpenBeneath: opening a path below a folder so that neither ".." nor a
// symbolic link leads out of it, for the trees the server hands out (the
// storage root, the client files). Links that stay below the folder are
// followed as usual.
//
// The kernel does it in one call where it has openat2 with RESOLVE_BENEATH
// (Linux 5.6 and later); elsewhere, or where a sandbox forbids the call, the
// path is walked one element at a time with O_NOFOLLOW, each link read and
// its target resolved from the folder that holds it. Which of the two runs
// is decided once, at the first call.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "src/base/unique_fd.h"

namespace base {

// Opens `rel` (slash-separated, relative) below the folder `dirfd` with the
// flags and mode of openat (O_CLOEXEC is always added). "" and "." name
// the folder itself. A symbolic link is followed only while it stays below
// `dirfd`: an absolute link, or one whose ".." climbs above `dirfd`, fails
// with EXDEV, as openat2 does. O_NOFOLLOW and O_CREAT|O_EXCL leave a link
// in the last place unfollowed, as openat does (ELOOP or EEXIST).
// Returns an invalid descriptor with errno set on failure: EXDEV as above,
// ELOOP after 40 links, and the system's errors of each step (ENOENT,
// ENOTDIR, EACCES, ...).
UniqueFd OpenBeneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

namespace beneath_internal {

enum class Resolver { kOpenat2, kWalk };

// The resolver OpenBeneath uses.
Resolver Current();
// Whether this kernel offers openat2 with RESOLVE_BENEATH.
bool HaveOpenat2();
// For tests only: makes OpenBeneath use `r` (kOpenat2 only where the
// kernel has it); returns the one used before.
Resolver SetForTests(Resolver r);

}  // namespace beneath_internal

}  // namespace base
