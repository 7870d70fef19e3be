// Files and folders: metadata, listing, folder creation, move and delete.
// Each endpoint is one or two file system calls on storage paths; none takes
// a lock.
#include "src/handlers/fileshdr/files.h"

#include "src/base/clean_path.h"
#include "src/checksums/store.h"

#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/util/util.h"

namespace fileshdr {

using errors::Error;

// Any Stat failure is answered with 500, a missing file included; only Move tells that case apart.
void FileHandlers::Metadata(web::Context& c) {
  const std::string fp = c.Query(FilePathQuery);
  if (fp.empty()) return c.JSON(util::ErrResp(c, 400, Error::New("invalid file path")));
  // FsPath puts a "/" in front before cleaning, so ".." stops at the storage folder: "../../x"
  // becomes "/x", then "x" under FsDir.
  auto [info, err] = deps_->FS()->Stat(FsPath(fp));
  if (err) return c.JSON(util::ErrResp(c, 500, err));
  c.JSON(200, MetadataResp::From(info).ToJSON());
}

void FileHandlers::List(web::Context& c) {
  const std::string dp = c.Query(ListDirQuery);
  if (dp.empty()) return c.JSON(util::ErrResp(c, 402, Error::New("incorrect path name")));
  auto [infos, err] = deps_->FS()->ListDir(FsPath(dp));
  if (err) return c.JSON(util::ErrResp(c, 500, err));
  ListResp resp;
  resp.Metadatas.reserve(infos.size());
  for (const auto& info : infos) resp.Metadatas.push_back(MetadataResp::From(info));
  // Written as text: for a folder of many entries, a JSON tree costs more
  // than reading the folder.
  std::string body;
  // A starting guess, not a limit: three entries reserve 32 + 3 * 96 = 320 bytes, and longer names
  // just make the string grow.
  body.reserve(32 + infos.size() * 96);
  // The text is finished before c.Data runs, so a file time whose year cannot be written throws
  // before this reply is started.
  resp.AppendJSON(body);
  c.Data(200, "application/json; charset=utf-8", body);
}

void FileHandlers::Mkdir(web::Context& c) {
  MkdirReq req;
  if (Error err = c.BindJSON(req, {{"path", &MkdirReq::Path}})) {
    return c.JSON(util::ErrResp(c, 400, err));
  }
  if (Error err = deps_->FS()->MkdirAll(FsPath(req.Path))) return c.JSON(util::ErrResp(c, 500, err));
  c.JSON(util::Resp(200));
}

void FileHandlers::Move(web::Context& c) {
  MoveReq req;
  if (Error err = c.BindJSON(req, {{"oldPath", &MoveReq::OldPath}, {"newPath", &MoveReq::NewPath}})) {
    return c.JSON(util::ErrResp(c, 400, err));
  }
  const std::string oldPath = FsPath(req.OldPath);
  const std::string newPath = FsPath(req.NewPath);
  fs::ISimpleFS* fsys = deps_->FS();
  if (Error err = fsys->Stat(oldPath).second) return c.JSON(util::ErrResp(c, 500, err));
  Error err = fsys->Stat(newPath).second;
  if (!err) return c.JSON(util::ErrResp(c, 400, Error::New("file already exists")));
  if (!err.IsNotExist()) return c.JSON(util::ErrResp(c, 500, err));
  if (Error rerr = fsys->Rename(oldPath, newPath)) return c.JSON(util::ErrResp(c, 500, rerr));
  // Stored digests go with their files (src/checksums); one left behind is
  // found stale or computed again, so a failure fails no move.
  if (Error cerr = checksums::Store(deps_->KV()).Move(oldPath, newPath)) c.AddError(cerr);
  // So does what other components keep per path (WebDAV's dead
  // properties). WebDAV locks are neither asked for nor changed: they bind
  // WebDAV clients only (RFC 4918 locks are advisory for other protocols),
  // and one left on its name still lets its holder save there with its
  // token and unlock it, where a dropped one would fail the holder's next
  // save.
  const std::string oldClient = base::CleanPath("/" + req.OldPath);
  const std::string newClient = base::CleanPath("/" + req.NewPath);
  for (const auto& o : observers_) {
    if (Error oerr = o->PathMoved(oldClient, newClient)) c.AddError(oerr);
  }
  c.JSON(util::Resp(200));
}

void FileHandlers::Delete(web::Context& c) {
  const std::string fp = c.Query(FilePathQuery);
  if (fp.empty()) return c.JSON(util::ErrResp(c, 400, Error::New("invalid file path")));
  if (Error err = deps_->FS()->Remove(FsPath(fp))) return c.JSON(util::ErrResp(c, 500, err));
  // Stored digests go with their files (src/checksums).
  if (Error cerr = checksums::Store(deps_->KV()).Drop(FsPath(fp))) c.AddError(cerr);
  // And so does what other components keep per path; WebDAV locks stay on
  // their names, as for a move.
  const std::string client = base::CleanPath("/" + fp);
  for (const auto& o : observers_) {
    if (Error oerr = o->PathRemoved(client)) c.AddError(oerr);
  }
  c.JSON(util::Resp(200));
}

void FileHandlers::Copy(web::Context& c) { c.JSON(util::NewMsgResp(501, "Not Implemented")); }

}  // namespace fileshdr
