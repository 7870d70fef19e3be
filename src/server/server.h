// Server assembly: dependencies, handlers, middleware, routes and the HTTP
// server with its limits.
#pragma once

#include <memory>
#include <utility>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "stratum/icfg.h"

namespace server {

class Server {
 public:
  virtual ~Server() = default;
  // Listens and serves until the listener fails. Errors: "listen tcp
  // ADDR: ..." when the address cannot be used; "accept tcp: ..." after.
  virtual errors::Error ListenAndServe() = 0;
  virtual std::shared_ptr<depidx::Deps> GetDeps() const = 0;
};

// Builds everything in start-up order. A failure to build the dependencies
// (token secret, store, stale locks) ends the process with status 2.
// Errors: those of the account handlers' set-up (the store's, a failed
// administrator creation) and of the file handlers' folders.
std::pair<std::unique_ptr<Server>, errors::Error> NewServer(std::shared_ptr<stratum::ICfg> cfg);

}  // namespace server
