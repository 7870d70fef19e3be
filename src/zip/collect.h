// CollectEntries: the members of an archive of some entries of one folder,
// with everything below the folders among them, found through an
// ISimpleFS (whose confinement applies: nothing outside its root is
// reached).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/zip/layout.h"

namespace zip {

// "no entries to zip".
extern const Error ErrNoEntries;
// "entries to zip must be in one folder".
extern const Error ErrNotOneFolder;

// The archive's members for `fsPaths`: cleaned ISimpleFS paths of entries
// of one folder (the same folder part), each once. Names are relative to
// that folder: a file "a/b.txt" of folder "a" is "b.txt", a folder "a/c"
// gives "c/" and its contents ("c/d.txt", "c/e/" ...). A path without a
// folder part (a top folder of the file system, such as "files") stands
// for its own contents, and must come alone. Within each folder members are
// in name order, each folder before its contents. Symbolic links (given or
// found) are skipped, and so is anything that is neither a file nor a
// folder (a FIFO, a socket, a device). Errors: ErrNoEntries for an empty
// list, ErrNotOneFolder for paths of different folders (or a top folder
// beside others); the file system's for a path that does not exist
// (IsNotExist()) and for a folder that cannot be listed.
std::pair<std::vector<Entry>, Error> CollectEntries(fs::ISimpleFS& fsys, const std::vector<std::string>& fsPaths);

}  // namespace zip
