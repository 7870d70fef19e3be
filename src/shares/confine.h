// Confinement of the paths a recipient names inside a link: a path is
// taken relative to the shared entry and must stay inside it, lexically
// (no "..", backslash or NUL) and on disk (no symbolic link on the way that
// leads out of the shared folder).
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/errors/error.h"

namespace shares {

using errors::Error;

extern const Error ErrBadPath;  // "invalid path inside the link"
extern const Error ErrOutside;  // "path leads outside the link"

// The path relative to the shared entry, its elements joined by "/"
// without a leading one ("" for the entry itself). A leading "/" is taken
// as the entry (the recipient has no other root); empty and "." elements
// are dropped. Errors: ErrBadPath for a ".." element, a backslash (another
// system's separator), a NUL byte or a control character.
std::pair<std::string, Error> CleanInShare(std::string_view p);

// Checks on disk that the folders and the entry `rel` (CleanInShare's)
// names below the shared folder `sharedFull` (a full path) do not leave it
// through a symbolic link. Elements that do not exist yet end the check
// (an upload makes them). Errors: ErrOutside; the system's error for the
// shared folder itself.
Error CheckBeneath(const std::string& sharedFull, const std::string& rel);

}  // namespace shares
