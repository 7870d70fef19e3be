// PathObserver: told when the file endpoints move or delete an entry, so
// that what another component keeps per path (WebDAV's dead properties)
// follows the files. Those components register one at start-up
// (FileHandlers::AddPathObserver); fileshdr itself depends on none of them.
#pragma once

#include <string>

#include "src/errors/error.h"

namespace fileshdr {

class PathObserver {
 public:
  virtual ~PathObserver() = default;

  // Paths are clean client paths ("/a/b"). Both are called after the file
  // system's change succeeded, and for a folder stand for everything below
  // it too. Errors: the observer's own (its store's); the endpoint notes
  // them and still reports the change, which did happen.
  virtual errors::Error PathMoved(const std::string& old_client, const std::string& new_client) = 0;
  virtual errors::Error PathRemoved(const std::string& client) = 0;
};

}  // namespace fileshdr
