// FileHandlers holds the file endpoints: uploads, files and folders, and
// downloads. One is built at start-up and shared by all requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/handlers/fileshdr/path_observer.h"
#include "src/handlers/fileshdr/upload_mgr.h"
#include "src/web/context.h"
#include "stratum/icfg.h"

namespace fileshdr {

inline constexpr const char* FsDir = "files";
inline constexpr const char* UploadDir = "uploadings";
inline constexpr const char* FilePathQuery = "fp";
inline constexpr const char* ListDirQuery = "dp";

// The body of an upload's Create and of one chunk, for every route that
// takes them (the upload routes, a share link's drops).
struct CreateReq {
  std::string Path;
  int64_t FileSize = 0;
};
struct UploadChunkReq {
  std::string Path;
  // Megabytes of base64, viewed where they stand in the request body.
  std::string_view Content;
  int64_t Offset = 0;
};
// The request's JSON body into `req`. Errors: Context::BindJSON's.
errors::Error BindCreate(web::Context& c, CreateReq& req);
errors::Error BindUploadChunk(web::Context& c, UploadChunkReq& req);

// Where one upload lives: the owner of its record and lock (UploadNS and
// lockName), its temporary file, the storage path its finished file goes
// to, and the path its replies name. The upload routes make one from the
// user and the client path; other components (share links' drops) make
// their own.
struct UploadSlot {
  std::string owner;
  std::string tmpPath;
  std::string fsPath;
  std::string replyPath;
  // Where else the finished file may go when its target was taken while
  // the upload ran: each call gives the next other place as {fsPath,
  // replyPath}, nullopt past the last one. Set by a slot that must never
  // be refused (a drop); empty for the upload routes, whose chunk then
  // fails on the taken name.
  std::function<std::optional<std::pair<std::string, std::string>>()> elsewhere;
};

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
  // UploadChunk's locked section for any slot: the chunk of base64
  // `content` at `offset` is written and synced, the record updated, and a
  // finished file moved into place (onto a free place of the slot's
  // `elsewhere` when its target was taken); the reply is written as
  // UploadChunk's, with the path of where the file went.
  void WriteChunk(web::Context& c, const UploadSlot& slot, std::string_view content, int64_t offset);

  // Files and folders (files.cpp).
  void Metadata(web::Context& c);
  void List(web::Context& c);
  void Mkdir(web::Context& c);
  void Move(web::Context& c);
  void Delete(web::Context& c);
  void Copy(web::Context& c);

  // Downloads (download.cpp).
  void Download(web::Context& c);

  // Moves and deletes are told to `o` from then on. Only at start-up,
  // before the first request: the list is read without a lock.
  void AddPathObserver(std::shared_ptr<PathObserver> o) { observers_.push_back(std::move(o)); }

 private:
  // One per request: runs an upload's locked section under lockName(user, tmp).
  AutoLocker NewAutoLocker(web::Context& c, const std::string& key);

  std::shared_ptr<stratum::ICfg> cfg_;
  std::shared_ptr<depidx::Deps> deps_;
  std::unique_ptr<UploadMgr> upload_mgr_;
  std::vector<std::shared_ptr<PathObserver>> observers_;
};

// Creates "uploadings" and "files" below the storage root.
// Errors: the file system's MkdirAll error.
std::pair<std::shared_ptr<FileHandlers>, errors::Error> NewFileHandlers(
    std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps);

}  // namespace fileshdr
