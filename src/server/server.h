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

// Assembles the server from the configuration; nothing listens yet.
// Errors: the dependency record's (token secret, key-value store) and the
// handlers' (accounts and the first administrator, file records); the
// caller decides what a failure means for the process.
std::pair<std::unique_ptr<Server>, errors::Error> NewServer(std::shared_ptr<stratum::ICfg> cfg);

}  // namespace server
