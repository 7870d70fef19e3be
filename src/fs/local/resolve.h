// How LocalFS reaches the entries below its root without a symbolic link
// leading out. A path is looked up as translate cleans it, inside its top
// folder: the first element is taken as it stands in the root, never
// through a link, and the rest is resolved below that folder with
// base::OpenBeneath, following only links that stay inside it. So a link
// below "files" reaches neither the database file beside it nor the upload
// folder, let alone anything outside the root. Lookups below a top folder
// start from the folder held open by TopFolders.
//
// Inside these helpers a refused link is the errno EXDEV (as openat2 gives
// it); LookupErr turns it into ErrLinkOutside for LocalFS's callers.
#pragma once

#include <fcntl.h>

#include <string>
#include <string_view>

#include "src/base/unique_fd.h"
#include "src/errors/error.h"
#include "src/fs/local/top_folders.h"

namespace fs::local::resolve {

using errors::Error;

// The cleaned path below the root, without a leading "/"; "" for the root
// itself.
std::string RelOf(std::string_view path);

// An open descriptor, or the errno of the failure.
struct Found {
  base::UniqueFd fd;
  int err = 0;
};

// The root folder itself, by its name: the root and the folders leading to
// it are the operator's, links and all (O_PATH).
Found OpenRoot(const std::string& root);

// Opens `rel` (from RelOf) below the root folder `rootfd`, or below the
// root of `tops`, with the flags of openat (no O_CREAT). The top folder
// (the first element) is taken by its name, as the root is, even where it
// is a link; below it a link, in the last place too, is followed while it
// stays inside the top folder. Through `tops` the lookup below the top
// folder starts from the one held open; when it finds nothing there, the
// top folder's name is looked at again and, when it leads to another
// folder now, the lookup is made there. Errors:
// EXDEV for a refused link, the system's otherwise.
Found OpenIn(int rootfd, const std::string& rel, int flags);
Found OpenIn(TopFolders& tops, const std::string& root, const std::string& rel, int flags);

// The folder holding the entry `rel` names and the entry's name in it, for
// the calls that act on an entry itself (create, remove, rename): the
// entry is never followed, the folders on the way to it are resolved as by
// OpenIn, the top folder's name looked at now (these calls change the
// tree, so they never act in a folder the name no longer leads to). The
// root itself has no folder here: it is named by its full path `full` from
// AT_FDCWD. Errors as OpenIn's.
struct Parent {
  base::UniqueFd fd;        // owns dirfd, unless that is AT_FDCWD or top's
  TopFolders::Held top;     // holds dirfd when it is a top folder
  int dirfd = AT_FDCWD;
  std::string name;
  int err = 0;
};
Parent OpenParent(TopFolders& tops, const std::string& root, const std::string& full, const std::string& rel);

// The error of a failed lookup of `full` by `op`: ErrLinkOutside wrapped
// as "op full" for EXDEV, the system's error otherwise.
Error LookupErr(std::string_view op, const std::string& full, int e);

// Removes the entry `name` (relative to the folder dirfd) with everything
// below it, without following symbolic links; 0 or the errno of the first
// failure. An entry found gone on the way was removed by someone else, so
// deletes that overlap in one tree all succeed, as the last one would alone.
int RemoveTree(int dirfd, const char* name);

}  // namespace fs::local::resolve
