// SettingsSvc: the settings service; its one operation is the health probe.
#pragma once

#include <memory>

#include "src/depidx/deps.h"
#include "src/web/context.h"
#include "stratum/icfg.h"

namespace settings {

class SettingsSvc {
 public:
  SettingsSvc(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps)
      : cfg_(std::move(cfg)), deps_(std::move(deps)) {}

  // Ignores the request: 200 {"msg":"OK"}.
  void Health(web::Context& c);

 private:
  std::shared_ptr<stratum::ICfg> cfg_;
  std::shared_ptr<depidx::Deps> deps_;
};

inline std::shared_ptr<SettingsSvc> NewSettingsSvc(std::shared_ptr<stratum::ICfg> cfg,
                                                   std::shared_ptr<depidx::Deps> deps) {
  return std::make_shared<SettingsSvc>(std::move(cfg), std::move(deps));
}

}  // namespace settings
