// The configuration tree, its defaults, and the layering of defaults,
// configuration files and command-line overrides into one store.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "src/errors/error.h"
#include "src/server/flags.h"
#include "stratum/icfg.h"

namespace server {

// The default tree serialised as JSON, members in field order.
std::string DefaultConfig();

// Defaults, then each file of opts.Configs in order, then the overrides of
// the command line. Errors: the store's Load error (a file's system error,
// a JSON error, a required environment variable that is not set).
std::pair<std::shared_ptr<stratum::ICfg>, errors::Error> LoadConfig(const Options& opts);

}  // namespace server
