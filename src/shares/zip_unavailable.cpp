// Until the archive writer of src/zip is part of the build, a shared
// folder's zip is answered 501; the link's other routes work without it.
#include "src/handlers/util/util.h"
#include "src/shares/handlers.h"

namespace shares {

void ShareHandlers::zip(web::Context& c, const std::string& id) {
  c.JSON(util::ErrResp(c, 501, Error::New("zip downloads are not part of this build")));
}

}  // namespace shares
