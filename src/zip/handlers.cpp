#include "src/zip/handlers.h"

#include <string>
#include <vector>

#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/zip/serve_zip.h"

namespace zip {

namespace {

std::string baseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string folderOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : p.substr(0, slash);
}

}  // namespace

void ZipHandlers::Zip(web::Context& c) {
  const std::vector<std::string> fps = c.QueryAll(fileshdr::FilePathQuery);
  if (fps.empty()) return c.JSON(util::ErrResp(c, 400, Error::New("invalid file path")));
  std::vector<std::string> paths;
  paths.reserve(fps.size());
  for (const std::string& fp : fps) {
    if (fp.empty() || fp.find('\0') != std::string::npos) {
      return c.JSON(util::ErrResp(c, 400, Error::New("invalid file path")));
    }
    // The file routes' mapping: cleaned, always below "files".
    paths.push_back(fileshdr::FileHandlers::FsPath(fp));
  }
  // "files" itself (the whole tree) has no folder part.
  const std::string& first = paths.front();
  std::string name = paths.size() == 1 || folderOf(first).empty() ? baseName(first) : baseName(folderOf(first));
  // ServeZip's reply and result say it all; the download is not counted here.
  (void)ServeZip(c, *deps_->FS(), paths, name + ".zip");
}

}  // namespace zip
