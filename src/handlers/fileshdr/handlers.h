// FileHandlers holds the file endpoints: uploads, files and folders, and
// downloads. One is built at start-up and shared by all requests.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/handlers/fileshdr/upload_mgr.h"
#include "src/web/context.h"
#include "stratum/icfg.h"

namespace fileshdr {

inline constexpr const char* FsDir = "files";
inline constexpr const char* UploadDir = "uploadings";
inline constexpr const char* FilePathQuery = "fp";
inline constexpr const char* ListDirQuery = "dp";

class FileHandlers {
 public:
  FileHandlers(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps);

  // Storage path of a client path: always below "files".
  static std::string FsPath(const std::string& file_path);
  // Storage path of the folder an upload's finished file goes into: that
  // of the client path's folder part. Create makes it.
  static std::string TargetDir(const std::string& file_path);

  // Uploads (handlers.cpp).
  void Create(web::Context& c);
  void UploadChunk(web::Context& c);
  void UploadStatus(web::Context& c);
  void ListUploadings(web::Context& c);
  void DelUploading(web::Context& c);

  // Files and folders (files.cpp).
  void Metadata(web::Context& c);
  void List(web::Context& c);
  void Mkdir(web::Context& c);
  void Move(web::Context& c);
  void Delete(web::Context& c);
  void Copy(web::Context& c);

  // Downloads (download.cpp).
  void Download(web::Context& c);

 private:
  // One per request: runs an upload's locked section under lockName(user, tmp).
  AutoLocker NewAutoLocker(web::Context& c, const std::string& key);

  std::shared_ptr<stratum::ICfg> cfg_;
  std::shared_ptr<depidx::Deps> deps_;
  std::unique_ptr<UploadMgr> upload_mgr_;
};

// Creates "uploadings" and "files" below the storage root.
// Errors: the file system's MkdirAll error.
std::pair<std::shared_ptr<FileHandlers>, errors::Error> NewFileHandlers(
    std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps);

}  // namespace fileshdr
