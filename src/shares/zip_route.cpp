// The zip of a shared folder (GET /v1/s/ID/zip?dp=P), through the
// archive writer of src/zip.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/shares/handlers.h"
#include "src/zip/serve_zip.h"

namespace shares {

namespace {

void reply(web::Context& c, int code, const Error& err) { c.JSON(util::ErrResp(c, code, err)); }

}  // namespace

void ShareHandlers::zip(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, true, s)) return;
  if (s.kind != KindDownload) return reply(c, 403, ErrUploadOnly);
  if (!requireUnlocked(c, s)) return;
  std::string rel;
  if (!confined(c, s, c.Query(fileshdr::ListDirQuery), rel)) return;
  const std::string folder = fileshdr::FileHandlers::FsPath(s.path + "/" + rel);
  auto [infos, err] = deps_->FS()->ListDir(folder);
  if (err) {
    if (err.IsNotExist()) return reply(c, 404, Error::New("folder does not exist"));
    if (err.Errno() == ENOTDIR) return reply(c, 400, ErrFileLink);
    return reply(c, 500, err);
  }
  // The folder's contents, so that the archive's names start inside it;
  // an empty folder is the folder itself. Links are never followed (the
  // archive skips those it finds below).
  std::vector<std::string> paths;
  for (const auto& info : infos) {
    if (!S_ISLNK(info.mode)) paths.push_back(folder + "/" + info.name);
  }
  if (paths.empty()) paths.push_back(folder);
  const std::string name = BaseName(rel.empty() ? s.path : "/" + rel);
  const Count count = countDownload(c, s, "z:" + rel);
  if (count == Count::Refused) return;
  auto [whole, zerr] = zip::ServeZip(c, *deps_->FS(), paths, (name == "/" ? "files" : name) + ".zip");
  // Its errors are on the request's list, and replied or the body cut.
  (void)zerr;
  afterServe(s, count, whole);
}

}  // namespace shares
