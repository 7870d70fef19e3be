// The tus endpoint's requests other than the body's transfer (receive.cpp)
// and the sweep (sweep.cpp): options, creation, offset, termination.
#include "src/tus/handlers.h"

#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>

#include <boost/json/object.hpp>

#include "src/base/clean_path.h"
#include "src/checksums/running.h"
#include "src/fs/local/fs.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/tus/protocol.h"
#include "src/tus/reply.h"
#include "src/web/forwarded_prefix.h"

namespace tus {

namespace {

// FERRYDOCK_TEST_TUS_EXPIRY_MS (see handlers.h), else kExpiryMs.
int64_t expiryFromEnv() {
  const char* v = std::getenv("FERRYDOCK_TEST_TUS_EXPIRY_MS");
  if (v == nullptr) return kExpiryMs;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  return end != v && *end == '\0' && ms > 0 ? ms : kExpiryMs;
}

// The id in "/tus/<id>"; "" for the collection itself or anything else.
std::string idOf(const web::Context& c) {
  const std::string& p = c.Path();
  constexpr std::string_view prefix = "/tus/";
  if (p.size() <= prefix.size() || p.compare(0, prefix.size(), prefix) != 0) return "";
  std::string id = p.substr(prefix.size());
  return IsID(id) ? id : "";
}

bool isCollection(const web::Context& c) { return c.Path() == "/tus" || c.Path() == "/tus/"; }

// A file name as Upload-Metadata's "filename" gives it: one path element.
bool validFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string DigestKey(const std::string& id) { return "tus/" + id; }

TusHandlers::TusHandlers(std::shared_ptr<depidx::Deps> deps, int64_t expiry_ms)
    : deps_(std::move(deps)), records_(deps_->KV()), expiry_ms_(expiry_ms) {}

TusHandlers::~TusHandlers() {
  {
    std::lock_guard<std::mutex> g(sweep_mu_);
    stop_ = true;
  }
  sweep_cv_.notify_all();
  if (sweeper_.joinable()) sweeper_.join();
}

std::pair<std::shared_ptr<TusHandlers>, Error> TusHandlers::New(std::shared_ptr<depidx::Deps> deps) {
  auto h = std::make_shared<TusHandlers>(deps, expiryFromEnv());
  // The bucket and the temporary folder come with the first upload: a
  // server that never saw one keeps its database and root as they were.
  for (const Error& err : h->Sweep()) PrintSweepProblem(err);
  h->sweeper_ = std::thread([raw = h.get()] { raw->sweepLoop(); });
  return {h, Error()};
}

std::vector<TusHandlers::Route> TusHandlers::Routes(const std::shared_ptr<TusHandlers>& self) const {
  auto bind = [&self](const char* name, void (TusHandlers::*m)(web::Context&)) {
    return web::NamedHandler{std::string("tus.TusHandlers.") + name, [self, m](web::Context& c) { ((*self).*m)(c); }};
  };
  return {
      {"OPTIONS", bind("Options", &TusHandlers::Options)},
      {"POST", bind("Create", &TusHandlers::Create)},
      {"HEAD", bind("Head", &TusHandlers::Head)},
      {"PATCH", bind("Patch", &TusHandlers::Patch)},
      {"DELETE", bind("Terminate", &TusHandlers::Terminate)},
  };
}

int64_t TusHandlers::nowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The free space of the file system holding the upload folder. ISimpleFS
// has no call for it; statvfs only reads the file system's counters.
int64_t TusHandlers::maxSize() const {
  struct statvfs st;
  const std::string dir = deps_->FS()->Root() + "/" + fileshdr::UploadDir;
  if (::statvfs(dir.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

bool TusHandlers::checkVersion(web::Context& c) {
  c.SetHeader("Tus-Resumable", kVersion);
  if (c.GetHeader("Tus-Resumable") == kVersion) return true;
  c.SetHeader("Tus-Version", kVersion);
  Fail(c, 412, Error::New("unsupported Tus-Resumable version (want " + std::string(kVersion) + ")"));
  return false;
}

bool TusHandlers::load(web::Context& c, const std::string& id, Record& rec) {
  if (id.empty()) {
    Fail(c, 404, Error::New("upload not found"));
    return false;
  }
  auto [r, found, err] = records_.Get(id);
  if (err) {
    Fail(c, 500, err);
    return false;
  }
  if (!found || r.user != c.MustGet("user")) {
    Fail(c, 404, Error::New("upload not found"));
    return false;
  }
  if (r.expires <= nowMs()) {
    // Gone for the client; the sweep removes its file and record.
    Fail(c, 410, Error::New("upload expired"));
    return false;
  }
  rec = std::move(r);
  return true;
}

void TusHandlers::Options(web::Context& c) {
  c.SetHeader("Tus-Resumable", kVersion);
  c.SetHeader("Tus-Version", kVersion);
  c.SetHeader("Tus-Extension", kExtensions);
  c.SetHeader("Tus-Checksum-Algorithm", kChecksumAlgorithms);
  c.SetHeader("Tus-Max-Size", std::to_string(maxSize()));
  c.Data(204, "", "");
}

void TusHandlers::Create(web::Context& c) {
  if (!checkVersion(c)) return;
  if (!isCollection(c)) return Fail(c, 404, Error::New("uploads are created at /tus/"));
  if (c.HasHeader("Upload-Defer-Length")) {
    return Fail(c, 400, Error::New("Upload-Defer-Length is not supported"));
  }
  int64_t size = 0;
  if (!ParseSize(c.GetHeader("Upload-Length"), size)) {
    return Fail(c, 400, Error::New("missing or invalid Upload-Length"));
  }
  if (size > maxSize()) return Fail(c, 413, Error::New("Upload-Length exceeds Tus-Max-Size"));
  const std::string meta_text = c.GetHeader("Upload-Metadata");
  auto [meta, merr] = ParseMetadata(meta_text);
  if (merr) return Fail(c, 400, merr);
  const std::string filename = meta.count("filename") ? meta["filename"] : "";
  if (!validFileName(filename)) return Fail(c, 400, Error::New("Upload-Metadata needs a filename without \"/\""));
  const std::string folder = meta.count("folder") ? meta["folder"] : "";
  const std::string path = base::CleanPath("/" + folder + "/" + filename);

  fs::ISimpleFS* fsys = deps_->FS();
  const std::string target = fileshdr::FileHandlers::FsPath(path);
  Error serr = fsys->Stat(target).second;
  if (!serr) return Fail(c, 409, Error::New("file already exists: " + path));
  if (!serr.IsNotExist()) return Fail(c, 500, serr);

  Record rec;
  rec.user = c.MustGet("user");
  rec.path = path;
  rec.metadata = meta_text;
  rec.size = size;
  rec.offset = 0;
  rec.expires = nowMs() + expiry_ms_;
  // The record grows with its offset: refuse now one that could not be
  // stored at its end.
  Record longest = rec;
  longest.offset = size;
  longest.expires = INT64_MAX;
  if (EncodeRecord(longest).size() > fileshdr::maxRecordLen) {
    return Fail(c, 400, Error::New("Upload-Metadata too long"));
  }

  const std::string id = NewID();
  BusyGuard busy(busy_, id);  // fresh: the sweep must not take its file for an orphan
  const std::string tmp = TmpPath(id);
  if (Error err = fsys->MkdirAll(kTmpDir)) return Fail(c, 500, err);
  if (Error err = fsys->Create(tmp)) return Fail(c, 500, err);
  if (Error err = records_.Put(id, rec)) {
    // Without its record the file is an orphan, which the sweep removes.
    (void)fsys->Remove(tmp);
    return Fail(c, 500, err);
  }
  if (Error err = fsys->MkdirAll(fileshdr::FileHandlers::TargetDir(path))) {
    if (Error rerr = remove(id)) c.AddError(rerr);
    return Fail(c, 500, err);
  }
  // Behind a proxy that serves the server under a sub-path, the URL the
  // client sends its PATCHes to is below that sub-path.
  c.SetHeader("Location", web::ForwardedPrefix(c) + "/tus/" + id);
  if (size == 0) {
    if (Error err = finish(c, id, rec)) {
      return Fail(c, err.Is(fs::local::ErrExist) ? 409 : 500, err);
    }
  } else if (c.GetHeader("Content-Type") == kOffsetType) {
    // creation-with-upload: the body is the first chunk. Whatever becomes
    // of it, the upload exists now, and the offset says what counted.
    Received got = receive(c, id, rec);
    if (got.err) c.AddError(got.err);
    rec.offset = got.offset;
  }
  c.SetHeader("Upload-Offset", std::to_string(rec.offset));
  if (rec.offset < rec.size) c.SetHeader("Upload-Expires", HTTPDate((rec.expires + 999) / 1000));
  c.Data(201, "", "");
}

void TusHandlers::Head(web::Context& c) {
  if (!checkVersion(c)) return;
  Record rec;
  if (!load(c, idOf(c), rec)) return;
  c.SetHeader("Cache-Control", "no-store");
  c.SetHeader("Upload-Offset", std::to_string(rec.offset));
  c.SetHeader("Upload-Length", std::to_string(rec.size));
  if (!rec.metadata.empty()) c.SetHeader("Upload-Metadata", rec.metadata);
  c.SetHeader("Upload-Expires", HTTPDate((rec.expires + 999) / 1000));
  c.Data(200, "", "");
}

void TusHandlers::Patch(web::Context& c) {
  if (!checkVersion(c)) return;
  if (c.GetHeader("Content-Type") != kOffsetType) {
    return Fail(c, 415, Error::New(std::string("Content-Type must be ") + kOffsetType));
  }
  int64_t offset = 0;
  if (!ParseSize(c.GetHeader("Upload-Offset"), offset)) {
    return Fail(c, 400, Error::New("missing or invalid Upload-Offset"));
  }
  const std::string id = idOf(c);
  BusyGuard busy(busy_, id);
  if (!busy.held()) return Fail(c, 423, Error::New("another request is writing this upload"));
  Record rec;
  if (!load(c, id, rec)) return;
  if (offset != rec.offset) {
    return Fail(c, 409, Error::New("Upload-Offset " + std::to_string(offset) + " != " + std::to_string(rec.offset)));
  }
  Received got = receive(c, id, rec);
  if (got.err) return Fail(c, got.code, got.err);
  c.SetHeader("Upload-Offset", std::to_string(got.offset));
  if (got.offset < rec.size) c.SetHeader("Upload-Expires", HTTPDate((rec.expires + 999) / 1000));
  c.Data(204, "", "");
}

void TusHandlers::Terminate(web::Context& c) {
  if (!checkVersion(c)) return;
  const std::string id = idOf(c);
  BusyGuard busy(busy_, id);
  if (!busy.held()) return Fail(c, 423, Error::New("another request is writing this upload"));
  Record rec;
  if (!load(c, id, rec)) return;
  if (Error err = remove(id)) return Fail(c, 500, err);
  c.Data(204, "", "");
}

Error TusHandlers::remove(const std::string& id) {
  dropStream(id);  // its digests end first, so none comes after the Forget
  checksums::RunningHashes::Shared().Forget(DigestKey(id));
  Error err = deps_->FS()->Remove(TmpPath(id));
  if (err && !err.IsNotExist()) return err;
  return records_.Del(id);
}

}  // namespace tus
