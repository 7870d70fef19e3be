#include "src/checksums/handlers.h"

#include <boost/json/object.hpp>

#include "src/checksums/store.h"
#include "src/handlers/fileshdr/files.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/util/util.h"

namespace checksums {

void ChecksumHandlers::Checksum(web::Context& c) {
  const std::string fp = c.Query(fileshdr::FilePathQuery);
  if (fp.empty()) return c.JSON(util::ErrResp(c, 400, Error::New("invalid file path")));
  Store store(deps_->KV());
  auto [r, err] = store.Lookup(*deps_->FS(), fileshdr::FileHandlers::FsPath(fp));
  if (err) {
    const int code = err.Is(ErrIsDir) ? 400 : err.IsNotExist() ? 404 : 500;
    return c.JSON(util::ErrResp(c, code, err));
  }
  boost::json::object o;
  o["sha256"] = r.sha256;
  o["size"] = r.size;
  o["modTime"] = fileshdr::FormatRFC3339Local(fileshdr::FileTime(r.mod_sec, r.mod_nsec));
  c.JSON(200, o);
}

}  // namespace checksums
