// ZipHandlers: the administrator's zip download of a selection of one
// folder's entries (GET /v1/fs/zip?fp=A&fp=B...). One is built at start-up
// and shared by all requests.
#pragma once

#include <memory>

#include "src/depidx/deps.h"
#include "src/web/context.h"

namespace zip {

class ZipHandlers {
 public:
  explicit ZipHandlers(std::shared_ptr<depidx::Deps> deps) : deps_(std::move(deps)) {}

  // Every "fp" is a client path of an entry of one folder ("/" alone: the
  // whole tree). The archive is named after the entry when there is one,
  // else after the folder. Replies as ServeZip; before it, 400 "invalid
  // file path" for no "fp", an empty one or one holding NUL.
  void Zip(web::Context& c);

 private:
  std::shared_ptr<depidx::Deps> deps_;
};

}  // namespace zip
