// Upload links (drops): the recipient announces a file, sends its chunks
// and asks how far it came, through the chunk section of the upload routes
// (fileshdr::FileHandlers::WriteChunk) with records and locks of the
// link's own. A taken name gets a free variant, so a drop never overwrites.
#include <sys/statvfs.h>

#include <cerrno>

#include <boost/json/object.hpp>

#include "src/base/clean_path.h"
#include "src/handlers/fileshdr/crash_hook.h"
#include "src/handlers/util/util.h"
#include "src/shares/confine.h"
#include "src/shares/handlers.h"

namespace shares {

namespace {

const Error ErrNoSpace = Error::New("not enough free space on the server");
const Error ErrNoFreeName = Error::New("no free name for this file");

// A drop never fills the disk: what would leave less than this share of
// it free is refused.
constexpr double kMinFreeShare = 0.05;
// Variants tried before a name counts as having none free.
constexpr int kMaxVariants = 1000;

void reply(web::Context& c, int code, const Error& err) { c.JSON(util::ErrResp(c, code, err)); }

boost::json::object statusJSON(const std::string& path, int64_t size, int64_t uploaded) {
  boost::json::object o;
  o["path"] = path;
  o["isDir"] = false;
  o["fileSize"] = size;
  o["uploaded"] = uploaded;
  return o;
}

// Whether `bytes` more would leave less than kMinFreeShare of the file
// system holding `dir` free. statvfs is a question about the file system,
// not an access to a file, which ISimpleFS does not offer.
bool wouldFill(const std::string& dir, int64_t bytes) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0 || st.f_blocks == 0) return false;  // unknown: the write will tell
  const long double unit = st.f_frsize ? st.f_frsize : st.f_bsize;
  const long double total = static_cast<long double>(st.f_blocks) * unit;
  const long double freeAfter = static_cast<long double>(st.f_bavail) * unit - static_cast<long double>(bytes);
  return freeAfter < total * kMinFreeShare;
}

}  // namespace

std::string DropOwner(const std::string& id) { return "share:" + id; }

int BindStatus(const Error& bindErr) { return bindErr.Is(web::ErrBodyTooLarge) ? 413 : 400; }

std::string NameVariant(const std::string& rel, int k) {
  if (k <= 0) return rel;
  const size_t slash = rel.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = rel.rfind('.');
  if (dot == std::string::npos || dot <= start) dot = rel.size();
  return rel.substr(0, dot) + " (" + std::to_string(k) + ")" + rel.substr(dot);
}

std::string WithoutVariant(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = rel.rfind('.');
  if (dot == std::string::npos || dot <= start) dot = rel.size();
  // The stem ends in " (digits)", with something before it.
  if (dot < start + 5 || rel[dot - 1] != ')') return rel;
  size_t open = dot - 2;
  while (open > start && rel[open] >= '0' && rel[open] <= '9') --open;
  if (rel[open] != '(' || open == dot - 2 || rel[open + 1] == '0' || open < start + 2 || rel[open - 1] != ' ') {
    return rel;
  }
  return rel.substr(0, open - 1) + rel.substr(dot);
}

fileshdr::UploadSlot ShareHandlers::dropSlot(const Share& s, const std::string& rel) const {
  const std::string clientPath = base::JoinPath(s.path, rel);
  // Not getTmpPath(clientPath): an upload of the administrator's to the
  // same path must not share this one's temporary file.
  return fileshdr::UploadSlot{DropOwner(s.id), fileshdr::getTmpPath(DropOwner(s.id) + "\n" + rel),
                              fileshdr::FileHandlers::FsPath(clientPath), rel, {}};
}

void ShareHandlers::dropCreate(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  if (s.kind != KindUpload) return reply(c, 403, Error::New("this link takes no uploads"));
  if (!requireUnlocked(c, s)) return;
  fileshdr::CreateReq req;
  if (Error err = fileshdr::BindCreate(c, req)) {
    return reply(c, BindStatus(err), err);
  }
  if (req.FileSize < 0) return reply(c, 400, Error::New("file size can not be negative"));
  std::string rel;
  if (!confined(c, s, req.Path, rel)) return;
  if (rel.empty()) return reply(c, 400, ErrBadPath);
  fs::ISimpleFS* fsys = deps_->FS();
  if (wouldFill(fsys->Root() + "/" + fileshdr::FsDir, req.FileSize)) return reply(c, 507, ErrNoSpace);

  // The free name is chosen and taken (its record made) without another
  // drop of this server choosing in between.
  std::lock_guard<std::mutex> g(dropMu_);
  fileshdr::UploadSlot slot;
  std::string clientPath;
  int k = 0;
  for (; k < kMaxVariants; ++k) {
    slot = dropSlot(s, NameVariant(rel, k));
    clientPath = base::JoinPath(s.path, slot.replyPath);
    auto [st, serr] = fsys->Stat(slot.fsPath);
    if (serr && !serr.IsNotExist()) return reply(c, 500, serr);
    if (!serr) continue;
    auto [path, size, uploaded, gerr] = uploads_.GetInfo(slot.owner, slot.tmpPath);
    if (gerr.Is(fileshdr::ErrNotFound)) break;
  }
  if (k == kMaxVariants) return reply(c, 409, ErrNoFreeName);
  if (Error err = store_->ReserveUpload(id, req.FileSize)) {
    const bool limit = err.Is(ErrTooManyBytes) || err.Is(ErrTooManyFiles);
    return reply(c, limit ? 403 : 500, err);
  }
  bool made = false;
  fileshdr::AutoLocker(deps_->KV(), c, fileshdr::lockName(slot.owner, slot.tmpPath))
      .Exec([&](fileshdr::LockedReply& r) {
        // The steps and their order are Create's, so the start-up sweep
        // repairs a drop killed between them as it repairs any upload.
        fileshdr::CrashHook("create.locked");
        if (Error err = fsys->Create(slot.tmpPath)) return r.Fail(500, err);
        fileshdr::CrashHook("create.tmp");
        if (Error err = uploads_.AddInfo(slot.owner, clientPath, slot.tmpPath, req.FileSize)) {
          // The temporary file goes with the failed announcement; the sweep
          // would remove it at the next start anyway.
          (void)fsys->Remove(slot.tmpPath);
          return r.Fail(500, err);
        }
        fileshdr::CrashHook("create.record");
        if (Error err = fsys->MkdirAll(fileshdr::FileHandlers::TargetDir(clientPath))) return r.Fail(500, err);
        fileshdr::CrashHook("create.dir");
        made = true;
        r.Record(200, statusJSON(slot.replyPath, req.FileSize, 0));
      });
  if (!made) {
    // Nothing was announced: the allowance goes back. A failure here only
    // leaves the link a little fuller than it is.
    (void)store_->ReleaseUpload(id, req.FileSize);
  }
}

void ShareHandlers::dropChunk(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  if (s.kind != KindUpload) return reply(c, 403, Error::New("this link takes no uploads"));
  if (!requireUnlocked(c, s)) return;
  fileshdr::UploadChunkReq req;
  if (Error err = fileshdr::BindUploadChunk(c, req)) {
    return reply(c, BindStatus(err), err);
  }
  std::string rel;
  if (!confined(c, s, req.Path, rel)) return;
  if (rel.empty()) return reply(c, 400, ErrBadPath);
  fileshdr::UploadSlot slot = dropSlot(s, rel);
  // A name taken while the drop ran (the administrator made that file)
  // gives way to the next variant of the name the file was announced
  // under that no other unfinished drop of the link holds; the final
  // chunk's reply names it. A name chosen here and announced by another
  // drop at once makes that one move on in turn when it finishes: Rename
  // never overwrites.
  slot.elsewhere = [this, s, rel, base = WithoutVariant(rel),
                    k = 0]() mutable -> std::optional<std::pair<std::string, std::string>> {
    while (++k < kMaxVariants) {
      const std::string other = NameVariant(base, k);
      if (other == rel) continue;
      const fileshdr::UploadSlot o = dropSlot(s, other);
      auto [path, size, uploaded, gerr] = uploads_.GetInfo(o.owner, o.tmpPath);
      if (!gerr.Is(fileshdr::ErrNotFound)) continue;
      return std::pair{o.fsPath, o.replyPath};
    }
    return std::nullopt;
  };
  files_->WriteChunk(c, slot, req.Content, req.Offset);
}

void ShareHandlers::dropStatus(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  if (s.kind != KindUpload) return reply(c, 403, Error::New("this link takes no uploads"));
  if (!requireUnlocked(c, s)) return;
  std::string rel;
  if (!confined(c, s, c.Query(fileshdr::FilePathQuery), rel)) return;
  if (rel.empty()) return reply(c, 400, ErrBadPath);
  const fileshdr::UploadSlot slot = dropSlot(s, rel);
  fileshdr::AutoLocker(deps_->KV(), c, fileshdr::lockName(slot.owner, slot.tmpPath))
      .Exec([&](fileshdr::LockedReply& r) {
        auto [path, size, uploaded, err] = uploads_.GetInfo(slot.owner, slot.tmpPath);
        if (err) return r.Fail(err.Is(fileshdr::ErrNotFound) ? 404 : 500, err);
        r.Record(200, statusJSON(rel, size, uploaded));
      });
}

void ShareHandlers::dropUploadsOf(const std::string& id) {
  // Best effort: what stays is an unfinished upload of no link, whose
  // record names nothing a request can reach.
  kvstore::IKVStore* kv = deps_->KV();
  const std::string ns = fileshdr::UploadNS(DropOwner(id));
  auto [records, err] = kv->ListStringsIn(ns);
  if (err) return;
  for (const auto& [tmpPath, text] : records) (void)deps_->FS()->Remove(tmpPath);
  (void)kv->DelNamespace(ns);
}

}  // namespace shares
