// The upload endpoints: announce an upload, send its chunks, ask how far it
// has come, list and cancel unfinished uploads.
#include "src/handlers/fileshdr/handlers.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <span>
#include <tuple>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "src/base/clean_path.h"
#include "src/base64/base64.h"
#include "src/checksums/running.h"
#include "src/checksums/store.h"
#include "src/fs/local/fs.h"
#include "src/handlers/fileshdr/crash_hook.h"
#include "src/handlers/util/util.h"

namespace fileshdr {

namespace {

// The buffer of one chunk's decoded bytes. It is megabytes, and fresh
// memory of that size costs a page fault for every 4 KiB each time, more
// than the decoding itself; so finished chunks hand it back for the next
// one. At most kKeep are kept, however many connections upload, and none
// beyond kKeepBytes.
struct ChunkBufs {
  std::unique_ptr<char[]> bytes;
  size_t bytes_cap = 0;
};

class ChunkBufPool {
 public:
  static ChunkBufPool& Get() {
    static auto* pool = new ChunkBufPool();  // never destroyed: used until exit
    return *pool;
  }
  ChunkBufs Take() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return ChunkBufs();
    ChunkBufs b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(ChunkBufs b) {
    if (b.bytes_cap > kKeepBytes) return;
    std::lock_guard<std::mutex> g(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepBytes = 64 << 20;
  std::mutex mu_;
  std::vector<ChunkBufs> free_;
};

// Lends a chunk buffer for one request; it goes back at the end.
class ChunkBufLease {
 public:
  ChunkBufLease() : bufs_(ChunkBufPool::Get().Take()) {}
  ~ChunkBufLease() { ChunkBufPool::Get().Give(std::move(bufs_)); }
  ChunkBufLease(const ChunkBufLease&) = delete;
  ChunkBufLease& operator=(const ChunkBufLease&) = delete;

  // At least n bytes, not zero-filled: every byte used is overwritten.
  char* Bytes(size_t n) {
    if (n == 0) n = 1;
    if (bufs_.bytes_cap < n) {
      bufs_.bytes.reset();
      bufs_.bytes_cap = 0;  // a failed allocation must not leave a capacity without a buffer
      bufs_.bytes.reset(new char[n]);
      bufs_.bytes_cap = n;
    }
    return bufs_.bytes.get();
  }

 private:
  ChunkBufs bufs_;
};

boost::json::value uploadStatusResp(const std::string& path, int64_t size, int64_t uploaded) {
  boost::json::object o;
  o["path"] = path;
  o["isDir"] = false;
  o["fileSize"] = size;
  o["uploaded"] = uploaded;
  return o;
}

void errReply(web::Context& c, int code, const Error& err) { c.JSON(util::ErrResp(c, code, err)); }

// The folder part of a client path: everything before its last "/",
// cleaned; "." when there is none.
std::string dirOf(const std::string& path) {
  auto pos = path.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return base::CleanPath(path.substr(0, pos));
}

}  // namespace

FileHandlers::FileHandlers(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps)
    : cfg_(std::move(cfg)), deps_(std::move(deps)), upload_mgr_(NewUploadMgr(deps_->KV())) {}

std::pair<std::shared_ptr<FileHandlers>, errors::Error> NewFileHandlers(std::shared_ptr<stratum::ICfg> cfg,
                                                                        std::shared_ptr<depidx::Deps> deps) {
  if (Error err = deps->FS()->MkdirAll(UploadDir)) return {nullptr, err};
  if (Error err = deps->FS()->MkdirAll(FsDir)) return {nullptr, err};
  return {std::make_shared<FileHandlers>(std::move(cfg), std::move(deps)), Error()};
}

std::string FileHandlers::FsPath(const std::string& file_path) {
  return base::JoinPath(FsDir, base::CleanPath("/" + file_path));
}

std::string FileHandlers::TargetDir(const std::string& file_path) { return FsPath(dirOf(file_path)); }

AutoLocker FileHandlers::NewAutoLocker(web::Context& c, const std::string& key) {
  return AutoLocker(deps_->KV(), c, key);
}

Error BindCreate(web::Context& c, CreateReq& req) {
  return c.BindJSON(req, {{"path", &CreateReq::Path}, {"fileSize", &CreateReq::FileSize}});
}

Error BindUploadChunk(web::Context& c, UploadChunkReq& req) {
  return c.BindJSON(req, {{"path", &UploadChunkReq::Path},
                          {"content", &UploadChunkReq::Content},
                          {"offset", &UploadChunkReq::Offset}});
}

void FileHandlers::Create(web::Context& c) {
  CreateReq req;
  if (Error err = BindCreate(c, req)) {
    errReply(c, 500, err);
    return;
  }
  const std::string user = c.MustGet("user");
  const std::string tmp_path = getTmpPath(req.Path);
  NewAutoLocker(c, lockName(user, tmp_path)).Exec([&](LockedReply& r) {
    CrashHook("create.locked");
    if (Error err = deps_->FS()->Create(tmp_path)) {
      // An upload of this path is under way already.
      r.Fail(err.Errno() == EEXIST ? 304 : 500, err);
      return;
    }
    CrashHook("create.tmp");
    if (Error err = upload_mgr_->AddInfo(user, req.Path, tmp_path, req.FileSize)) {
      r.Fail(500, err);
      return;
    }
    CrashHook("create.record");
    if (Error err = deps_->FS()->MkdirAll(TargetDir(req.Path))) {
      r.Fail(500, err);
      return;
    }
    CrashHook("create.dir");
    r.Success(200);
  });
}

void FileHandlers::UploadChunk(web::Context& c) {
  UploadChunkReq req;
  if (Error err = BindUploadChunk(c, req)) {
    errReply(c, 500, err);
    return;
  }
  WriteChunk(c, UploadSlot{c.MustGet("user"), getTmpPath(req.Path), FsPath(req.Path), req.Path, {}}, req.Content,
             req.Offset);
}

void FileHandlers::WriteChunk(web::Context& c, const UploadSlot& slot, std::string_view content, int64_t offset) {
  const std::string& user = slot.owner;
  const std::string& tmp_path = slot.tmpPath;
  NewAutoLocker(c, lockName(user, tmp_path)).Exec([&](LockedReply& r) {
    CrashHook("chunk.locked");
    auto [real_path, size, uploaded, err] = upload_mgr_->GetInfo(user, tmp_path);
    if (err) {
      r.Fail(500, err);
      return;
    }
    if (offset != uploaded) {
      r.Fail(500, Error::New("offset != uploaded"));
      return;
    }
    const size_t cap = base64::StdDecodedMaxLen(content.size());
    ChunkBufLease bufs;
    char* buf = bufs.Bytes(cap);
    auto [n, derr] = base64::StdDecodeTo(content, std::span<char>(buf, cap));
    if (derr) {
      r.Fail(500, derr);
      return;
    }
    int64_t end = 0;
    if (__builtin_add_overflow(offset, static_cast<int64_t>(n), &end) || end > size) {
      r.Fail(500, ErrGreaterThanSize);
      return;
    }
    // WriteAt returns once the bytes are on disk, so the record below
    // never counts bytes a crash could lose.
    auto [wrote, werr] = deps_->FS()->WriteAt(tmp_path, buf, n, offset);
    if (werr) {
      r.Fail(500, werr);
      return;
    }
    CrashHook("chunk.written");
    // The SHA-256 runs along with the writes (src/checksums).
    checksums::RunningHashes::Shared().Add(tmp_path, offset, buf, wrote);
    const int64_t new_uploaded = offset + static_cast<int64_t>(wrote);
    if (Error serr = upload_mgr_->SetInfo(user, tmp_path, new_uploaded)) {
      r.Fail(500, serr);
      return;
    }
    CrashHook("chunk.recorded");
    std::string fsPath = slot.fsPath, replyPath = slot.replyPath;
    if (new_uploaded == size) {
      // Rename refuses an existing target and syncs the folders it changed,
      // so the record goes only once the finished file is durably in place.
      Error mErr = deps_->FS()->Rename(tmp_path, fsPath);
      while (slot.elsewhere && (mErr.Is(fs::local::ErrExist) || mErr.Errno() == EEXIST)) {
        auto other = slot.elsewhere();
        if (!other) break;
        std::tie(fsPath, replyPath) = *other;
        mErr = deps_->FS()->Rename(tmp_path, fsPath);
      }
      if (mErr) {
        r.Fail(500, Error::Wrap(replyPath + " error", mErr));
        return;
      }
      CrashHook("chunk.renamed");
      if (Error derr2 = upload_mgr_->DelInfo(user, tmp_path)) {
        r.Fail(500, derr2);
        return;
      }
      CrashHook("chunk.deleted");
      // The finished file's SHA-256 (src/checksums): the running state, or
      // one more read of the file when a restart lost it. A failure here
      // fails no upload: the digest is then computed when asked for.
      if (Error cerr = checksums::Store(deps_->KV()).PutFinished(
              *deps_->FS(), fsPath, checksums::RunningHashes::Shared().Take(tmp_path, size))) {
        c.AddError(cerr);
      }
    }
    r.Record(200, uploadStatusResp(replyPath, size, new_uploaded));
  });
}

void FileHandlers::UploadStatus(web::Context& c) {
  const std::string file_path = c.Query(FilePathQuery);
  if (file_path.empty()) {
    errReply(c, 400, Error::New("invalid file name"));
    return;
  }
  const std::string user = c.MustGet("user");
  const std::string tmp_path = getTmpPath(file_path);
  NewAutoLocker(c, lockName(user, tmp_path)).Exec([&](LockedReply& r) {
    auto [real_path, size, uploaded, err] = upload_mgr_->GetInfo(user, tmp_path);
    if (err) {
      r.Fail(err.Is(ErrNotFound) ? 404 : 500, err);
      return;
    }
    r.Record(200, uploadStatusResp(file_path, size, uploaded));
  });
}

void FileHandlers::ListUploadings(web::Context& c) {
  const std::string user = c.MustGet("user");
  auto [infos, err] = upload_mgr_->ListInfo(user);
  if (err) {
    errReply(c, 500, err);
    return;
  }
  boost::json::array list;
  for (const auto& info : infos) list.push_back(UploadInfoJSON(info));
  boost::json::object o;
  o["uploadInfos"] = std::move(list);
  c.JSON(200, o);
}

void FileHandlers::DelUploading(web::Context& c) {
  const std::string file_path = c.Query(FilePathQuery);
  if (file_path.empty()) {
    errReply(c, 400, Error::New("invalid file path"));
    return;
  }
  const std::string user = c.MustGet("user");
  const std::string tmp_path = getTmpPath(file_path);
  NewAutoLocker(c, lockName(user, tmp_path)).Exec([&](LockedReply& r) {
    if (Error err = deps_->FS()->Remove(tmp_path)) {
      r.Fail(500, err);
      return;
    }
    CrashHook("cancel.removed");
    checksums::RunningHashes::Shared().Forget(tmp_path);
    if (Error err = upload_mgr_->DelInfo(user, tmp_path)) {
      r.Fail(500, err);
      return;
    }
    r.Success(200);
  });
}

}  // namespace fileshdr
