// Download: the administrator's route for one stored file.
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/fileshdr/serve_file.h"
#include "src/handlers/util/util.h"

namespace fileshdr {

void FileHandlers::Download(web::Context& c) {
  const std::string fp = c.Query(FilePathQuery);
  if (fp.empty()) return c.JSON(util::ErrResp(c, 400, errors::Error::New("invalid file name")));
  (void)ServeFile(c, *deps_->FS(), FsPath(fp));
}

}  // namespace fileshdr
