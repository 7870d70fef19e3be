// The administrator's routes: create, list and revoke links.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "src/base/clean_path.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/shares/handlers.h"

namespace shares {

namespace {

struct CreateReq {
  std::string Path;
  std::string Kind;
  std::string Password;
  std::string ExpiresAt;
  int64_t MaxDownloads = 0;
  int64_t MaxBytes = 0;
  int64_t MaxFiles = 0;
  std::string Note;
};

void fail(web::Context& c, int code, const std::string& msg) { c.JSON(util::ErrResp(c, code, Error::New(msg))); }

std::string timeOrEmpty(int64_t t) { return t == 0 ? "" : FormatTime(t); }

boost::json::object shareJSON(const Share& s) {
  boost::json::object o;
  o["id"] = s.id;
  o["url"] = std::string(PagePrefix) + s.id;
  o["path"] = s.path;
  o["kind"] = s.kind;
  o["note"] = s.note;
  o["createdAt"] = timeOrEmpty(s.createdAt);
  o["expiresAt"] = timeOrEmpty(s.expiresAt);
  o["maxDownloads"] = s.maxDownloads;
  o["maxBytes"] = s.maxBytes;
  o["maxFiles"] = s.maxFiles;
  o["downloads"] = s.downloads;
  o["uploadedBytes"] = s.uploadedBytes;
  o["uploadedFiles"] = s.uploadedFiles;
  o["hasPassword"] = !s.pwdHash.empty();
  o["lastAccess"] = timeOrEmpty(s.lastAccess);
  return o;
}

}  // namespace

void ShareHandlers::CreateShare(web::Context& c) {
  CreateReq req;
  if (Error err = c.BindJSON(req, {{"path", &CreateReq::Path},
                                   {"kind", &CreateReq::Kind},
                                   {"password", &CreateReq::Password},
                                   {"expiresAt", &CreateReq::ExpiresAt},
                                   {"maxDownloads", &CreateReq::MaxDownloads},
                                   {"maxBytes", &CreateReq::MaxBytes},
                                   {"maxFiles", &CreateReq::MaxFiles},
                                   {"note", &CreateReq::Note}})) {
    return c.JSON(util::ErrResp(c, 400, err));
  }
  const int64_t now = singleuserhdr::NowUnix();
  Share s;
  s.kind = req.Kind;
  if (s.kind != KindDownload && s.kind != KindUpload) return fail(c, 400, "kind must be \"download\" or \"upload\"");
  if (req.Path.empty()) return fail(c, 400, "invalid file path");
  s.path = base::CleanPath("/" + req.Path);
  auto [info, serr] = deps_->FS()->Stat(fileshdr::FileHandlers::FsPath(s.path));
  if (serr) {
    if (serr.IsNotExist()) return fail(c, 404, "file does not exist");
    return c.JSON(util::ErrResp(c, 500, serr));
  }
  if (s.kind == KindUpload && !info.is_dir) return fail(c, 400, "an upload link needs a folder");
  if (req.MaxDownloads < 0 || req.MaxBytes < 0 || req.MaxFiles < 0) return fail(c, 400, "limits can not be negative");
  s.maxDownloads = s.kind == KindDownload ? req.MaxDownloads : 0;
  s.maxBytes = s.kind == KindUpload ? req.MaxBytes : 0;
  s.maxFiles = s.kind == KindUpload ? req.MaxFiles : 0;
  if (req.Note.size() > MaxNoteBytes) return fail(c, 400, "note can not be longer than 500 bytes");
  s.note = req.Note;
  if (!req.ExpiresAt.empty()) {
    auto [t, terr] = ParseTime(req.ExpiresAt);
    if (terr) return c.JSON(util::ErrResp(c, 400, terr));
    if (t <= now) return fail(c, 400, "expiry is in the past");
    s.expiresAt = t;
  }
  if (!req.Password.empty()) {
    auto [hash, herr] = singleuserhdr::HashPwd(req.Password);
    if (herr) {
      const bool theirs = herr.Is(singleuserhdr::ErrPwdTooLong) || herr.Is(singleuserhdr::ErrPwdHasNUL);
      return c.JSON(util::ErrResp(c, theirs ? 400 : 500, herr));
    }
    s.pwdHash = hash;
  }
  s.createdAt = now;
  if (Error err = store_->Add(s)) return c.JSON(util::ErrResp(c, err.Is(ErrShareTooLong) ? 400 : 500, err));
  boost::json::object o;
  o["id"] = s.id;
  o["url"] = std::string(PagePrefix) + s.id;
  c.JSON(200, o);
}

void ShareHandlers::ListShares(web::Context& c) {
  auto [list, err] = store_->List();
  if (err) return c.JSON(util::ErrResp(c, 500, err));
  boost::json::array a;
  for (const Share& s : list) a.push_back(shareJSON(s));
  boost::json::object o;
  o["shares"] = std::move(a);
  c.JSON(200, o);
}

void ShareHandlers::RevokeShare(web::Context& c) {
  const std::string id = c.Query("id");
  if (Error err = store_->Revoke(id)) {
    return c.JSON(util::ErrResp(c, err.Is(ErrShareNotFound) ? 404 : 500, err));
  }
  dropUploadsOf(id);
  c.JSON(util::Resp(200));
}

}  // namespace shares
