// ChecksumHandlers: GET /v1/fs/checksums?fp=P, the SHA-256 of a stored file
// as {"sha256","size","modTime"} (modTime as in the file's metadata). For the
// administrator, like the other file endpoints.
#pragma once

#include <memory>

#include "src/depidx/deps.h"
#include "src/web/context.h"

namespace checksums {

class ChecksumHandlers {
 public:
  explicit ChecksumHandlers(std::shared_ptr<depidx::Deps> deps) : deps_(std::move(deps)) {}

  // 200 with the record; 400 "invalid file path" without fp, 400 "not a
  // file" for a folder, 404 for a missing file, 500 for a read or store
  // failure. A digest missing or stale (size or time changed) is computed
  // now and stored.
  void Checksum(web::Context& c);

 private:
  std::shared_ptr<depidx::Deps> deps_;
};

}  // namespace checksums
