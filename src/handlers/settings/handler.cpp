#include "src/handlers/settings/handler.h"

#include "src/handlers/util/util.h"

namespace settings {

void SettingsSvc::Health(web::Context& c) {
  // Built once: the probe is the hottest route and needs no allocation.
  static const auto reply = util::Resp(200);
  c.JSON(reply);
}

}  // namespace settings
