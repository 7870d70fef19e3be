// The recipient's routes: the page, the link's description, unlocking,
// downloads, listings and zips. Every path below a link is confined to the
// shared entry (confine.h).
#include <openssl/evp.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/object.hpp>

#include "src/base/open_beneath.h"
#include "src/base/unique_fd.h"
#include "src/handlers/fileshdr/files.h"
#include "src/handlers/fileshdr/serve_file.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/shares/confine.h"
#include "src/shares/handlers.h"
#include "src/shares/unlock.h"
#include "src/web/context_base.h"

namespace shares {

namespace {

const Error ErrExpired = Error::New("this link has expired");
const Error ErrNeedsPassword = Error::New("this link needs its password");
const Error ErrWrongPassword = Error::New("wrong password");
const Error ErrTooManyTries = Error::New("too many wrong passwords, try again later");
const Error ErrNoUploads = Error::New("this link takes no uploads");
const Error ErrNoRoute = Error::New("no such route");
const Error ErrMethod = Error::New("method not allowed");

// Lastaccess is written at most this often: each write is a durable
// transaction, and a download of many ranges would otherwise pay one each.
constexpr int64_t kTouchEverySec = 60;
// The most body bytes of a recipient's request other than a drop's chunk.
constexpr uint64_t kSmallBodyLimit = 1 << 20;

// Failed unlocks per client and link: four cost nothing; the fifth within a
// minute locks that client out of that link for a minute. The total over
// clients is not limited here (each link has its own key space).
constexpr singleuserhdr::LoginThrottle::Limits kUnlockLimits{4, 60 * 1000, 60 * 1000, 60 * 1000};
constexpr singleuserhdr::LoginThrottle::Limits kNoTotal{1 << 30, 1000, 1000, 1000};

struct UnlockReq {
  std::string Password;
};

void reply(web::Context& c, int code, const Error& err) { c.JSON(util::ErrResp(c, code, err)); }

std::string clientKey(const web::Context& c, const std::string& id) {
  auto* base = dynamic_cast<const web::ContextBase*>(&c);
  std::string peer = base != nullptr ? base->PeerIP() : std::string();
  return singleuserhdr::LoginClientKey(peer, c.GetHeader("X-Forwarded-For"), c.GetHeader("X-Real-Ip")) + id;
}

// A short fixed-size name for an entry in a marker's claims (a path could
// make the cookie longer than browsers keep).
std::string entryDigest(const std::string& key) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key.data(), key.size(), md, &len, EVP_sha256(), nullptr) != 1) return key.substr(0, 64);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 16 && i < len; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

}  // namespace

const Error ErrUploadOnly = Error::New("this link only takes uploads");
const Error ErrFileLink = Error::New("this link shares a file, not a folder");

std::string BaseName(const std::string& path) {
  auto pos = path.rfind('/');
  std::string name = pos == std::string::npos ? path : path.substr(pos + 1);
  return name.empty() ? "/" : name;
}

std::pair<std::shared_ptr<ShareHandlers>, Error> ShareHandlers::New(std::shared_ptr<stratum::ICfg> cfg,
                                                                    std::shared_ptr<depidx::Deps> deps,
                                                                    std::shared_ptr<fileshdr::FileHandlers> files,
                                                                    std::string publicDir) {
  auto [store, err] = ShareStore::New(deps->KV());
  if (err) return {nullptr, err};
  return {std::make_shared<ShareHandlers>(std::move(cfg), std::move(deps), std::move(files), std::move(store),
                                          std::move(publicDir)),
          Error()};
}

ShareHandlers::ShareHandlers(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps,
                             std::shared_ptr<fileshdr::FileHandlers> files, std::unique_ptr<ShareStore> store,
                             std::string publicDir)
    : cfg_(std::move(cfg)),
      deps_(std::move(deps)),
      files_(std::move(files)),
      store_(std::move(store)),
      uploads_(deps_->KV()),
      publicDir_(std::move(publicDir)),
      throttle_(kUnlockLimits, kNoTotal) {}

void ShareHandlers::SharePage(web::Context& c) {
  if (c.Method() != "GET" && c.Method() != "HEAD") return reply(c, 405, ErrMethod);
  // The page loads its files relative to /s/ID, so a link pasted with a
  // trailing slash or more behind the id goes to /s/ID first: a relative
  // Location, which holds below a proxy's sub-path too.
  std::string_view rest(c.RawPath());
  rest.remove_prefix(std::min(rest.size(), std::string_view(PagePrefix).size()));
  if (const size_t slash = rest.find('/'); slash != std::string_view::npos && slash > 0) {
    std::string loc;
    for (char ch : rest.substr(slash)) {
      if (ch == '/') loc += "../";
    }
    loc.append(rest.substr(0, slash));
    c.SetHeader("Location", loc);
    return c.Status(301);
  }
  // One page for every link, whether it exists or not: the page asks the
  // API and shows what it answers. Read per request, as the client files
  // are, so a new client takes effect without a restart.
  base::UniqueFd dir(::open(publicDir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd f = dir.Valid() ? base::OpenBeneath(dir.Get(), PageFile, O_RDONLY) : base::UniqueFd();
  if (!f.Valid()) return reply(c, 404, Error::New("share page not found"));
  std::string body;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.Get(), buf, sizeof buf);
    if (n < 0) return reply(c, 500, Error::Sys("read", PageFile, errno));
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  c.SetHeader("Cache-Control", "no-cache");
  // The link's id is its secret: pages it leads to never learn it.
  c.SetHeader("Referrer-Policy", "no-referrer");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(200, "text/html; charset=utf-8", body);
}

void ShareHandlers::ShareAPI(web::Context& c) {
  std::string_view rest(c.Path());
  rest.remove_prefix(std::min(rest.size(), std::string_view(APIPrefix).size()));
  const size_t slash = rest.find('/');
  const std::string id(rest.substr(0, slash));
  const std::string_view sub = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  const std::string& m = c.Method();
  struct Row {
    std::string_view sub, method;
    void (ShareHandlers::*fn)(web::Context&, const std::string&);
  };
  static const Row kRows[] = {
      {"", "GET", &ShareHandlers::info},
      {"unlock", "POST", &ShareHandlers::unlock},
      {"files", "GET", &ShareHandlers::download},
      {"files", "POST", &ShareHandlers::dropCreate},
      {"files/chunks", "PATCH", &ShareHandlers::dropChunk},
      {"files/chunks", "GET", &ShareHandlers::dropStatus},
      {"dirs", "GET", &ShareHandlers::list},
      {"zip", "GET", &ShareHandlers::zip},
  };
  bool pathKnown = false;
  for (const Row& r : kRows) {
    if (r.sub != sub) continue;
    pathKnown = true;
    if (r.method != m) continue;
    // The route's limit is a drop chunk's; every other request is a few
    // short texts, and is refused unread when it declares more.
    if (r.fn != &ShareHandlers::dropChunk && c.BodyLength().value_or(0) > kSmallBodyLimit) {
      return reply(c, 413, web::ErrBodyTooLarge);
    }
    return (this->*r.fn)(c, id);
  }
  if (pathKnown) return reply(c, 405, ErrMethod);
  reply(c, 404, ErrNoRoute);
}

bool ShareHandlers::openLink(web::Context& c, const std::string& id, bool allowUsedUp, Share& out) {
  auto [s, err] = store_->Get(id);
  if (err) {
    reply(c, err.Is(ErrShareNotFound) ? 404 : 500, err);
    return false;
  }
  const int64_t now = singleuserhdr::NowUnix();
  if (s.Expired(now)) {
    reply(c, 410, ErrExpired);
    return false;
  }
  if (!allowUsedUp && s.UsedUp()) {
    reply(c, 410, ErrUsedUp);
    return false;
  }
  if (now - s.lastAccess >= kTouchEverySec) {
    // Only what the list shows: the request goes on without it.
    (void)store_->Touch(id, now);
  }
  out = std::move(s);
  return true;
}

bool ShareHandlers::unlocked(web::Context& c, const Share& s) {
  if (s.pwdHash.empty()) return true;
  auto [token, err] = c.Cookie(UnlockCookie);
  return !err && HasGrant(*deps_->Token(), token, s.id, "unlock", singleuserhdr::NowUnix());
}

bool ShareHandlers::requireUnlocked(web::Context& c, const Share& s) {
  if (unlocked(c, s)) return true;
  reply(c, 401, ErrNeedsPassword);
  return false;
}

bool ShareHandlers::confined(web::Context& c, const Share& s, const std::string& raw, std::string& rel) {
  auto [clean, err] = CleanInShare(raw);
  if (err) {
    reply(c, 400, err);
    return false;
  }
  if (!clean.empty()) {
    const std::string shared = deps_->FS()->Root() + "/" + fileshdr::FileHandlers::FsPath(s.path);
    if (Error berr = CheckBeneath(shared, clean)) {
      reply(c, berr.Is(ErrOutside) ? 403 : 404, berr.Is(ErrOutside) ? berr : Error::New("file does not exist"));
      return false;
    }
  }
  rel = std::move(clean);
  return true;
}

void ShareHandlers::info(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  auto [st, err] = deps_->FS()->Stat(fileshdr::FileHandlers::FsPath(s.path));
  if (err) return reply(c, err.IsNotExist() ? 404 : 500, err.IsNotExist() ? Error::New("file does not exist") : err);
  boost::json::object o;
  o["name"] = BaseName(s.path);
  o["isDir"] = st.is_dir;
  o["size"] = st.is_dir ? 0 : st.size;
  o["kind"] = s.kind;
  o["needsPassword"] = !s.pwdHash.empty();
  o["unlocked"] = unlocked(c, s);
  o["expiresAt"] = s.expiresAt == 0 ? "" : FormatTime(s.expiresAt);
  o["note"] = s.note;
  if (s.kind == KindDownload) {
    // The page previews a file on its own only when that costs no download.
    o["downloadsLeft"] = s.maxDownloads > 0 ? s.maxDownloads - s.downloads : -1;
  } else {
    o["maxBytes"] = s.maxBytes;
    o["maxFiles"] = s.maxFiles;
  }
  c.JSON(200, o);
}

void ShareHandlers::unlock(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  if (s.pwdHash.empty()) return c.JSON(util::Resp(200));
  const std::string key = clientKey(c, id);
  auto refuse = [&c](int64_t ms) {
    c.SetHeader("Retry-After", std::to_string((ms + 999) / 1000));
    reply(c, 429, ErrTooManyTries);
  };
  // Refused before the password is looked at, and decided again as the
  // attempt is counted (parallel guesses all passed the first check).
  if (int64_t ms = throttle_.LockedFor(key); ms > 0) return refuse(ms);
  UnlockReq req;
  if (Error err = c.BindJSON(req, {{"password", &UnlockReq::Password}})) return reply(c, BindStatus(err), err);
  singleuserhdr::LoginThrottle::Attempt attempt = throttle_.Admit(key);
  if (!attempt.Admitted()) return refuse(attempt.RetryAfterMs());
  if (Error err = singleuserhdr::ComparePwd(s.pwdHash, req.Password)) {
    attempt.Failed();
    if (err.Is(singleuserhdr::ErrPwdMismatch)) return reply(c, 401, ErrWrongPassword);
    return reply(c, 500, err);
  }
  attempt.Succeeded();
  auto [token, terr] = MakeGrant(*deps_->Token(), id, "unlock", singleuserhdr::NowUnix());
  if (terr) return reply(c, 500, terr);
  c.SetCookie(UnlockCookie, token, CookieTTL, CookiePath(id), "", cfg_->BoolOr("Users.CookieSecure", false), true,
              "Lax");
  c.JSON(util::Resp(200));
}

ShareHandlers::Count ShareHandlers::countDownload(web::Context& c, const Share& s, const std::string& entryKey) {
  // A range request from a client whose marker names this entry is the
  // resumed or seeking part of a download that was counted already;
  // anything else is a new download. The marker is a signed cookie of this
  // link's path, so it cannot be made up, and lives a day. Whether a range
  // request gets ranges is the serving function's to decide (If-Range, too
  // many ranges): one that got the whole body after all counts then.
  const int64_t now = singleuserhdr::NowUnix();
  const std::string grant = "dl:" + entryDigest(entryKey);
  if (c.HasHeader("Range")) {
    auto [token, cerr] = c.Cookie(MarkerCookie);
    if (!cerr && HasGrant(*deps_->Token(), token, s.id, grant, now)) return Count::Deferred;
  }
  if (Error err = store_->CountDownload(s.id)) {
    reply(c, err.Is(ErrUsedUp) ? 410 : err.Is(ErrShareNotFound) ? 404 : 500, err);
    return Count::Refused;
  }
  auto [token, terr] = MakeGrant(*deps_->Token(), s.id, grant, now);
  if (!terr) {
    c.SetCookie(MarkerCookie, token, CookieTTL, CookiePath(s.id), "", cfg_->BoolOr("Users.CookieSecure", false),
                true, "Lax");
  }
  return Count::Counted;
}

void ShareHandlers::afterServe(const Share& s, Count count, bool whole) {
  if (count != Count::Deferred || !whole) return;
  // The bytes are out: a link used up meanwhile only stays used up.
  (void)store_->CountDownload(s.id);
}

void ShareHandlers::download(web::Context& c, const std::string& id) {
  Share s;
  // Used-up links are refused by countDownload, after the marker that
  // lets a counted download resume has been looked at.
  if (!openLink(c, id, true, s)) return;
  if (s.kind != KindDownload) return reply(c, 403, ErrUploadOnly);
  if (!requireUnlocked(c, s)) return;
  std::string rel;
  if (!confined(c, s, c.Query(fileshdr::FilePathQuery), rel)) return;
  const std::string path = fileshdr::FileHandlers::FsPath(s.path + "/" + rel);
  auto [st, err] = deps_->FS()->Stat(path);
  if (err) return reply(c, err.IsNotExist() ? 404 : 500, err.IsNotExist() ? Error::New("file does not exist") : err);
  if (st.is_dir) return reply(c, 400, Error::New("downloading a folder is not supported"));
  const Count count = countDownload(c, s, "f:" + rel);
  if (count == Count::Refused) return;
  fileshdr::ServeOptions opts;
  // The reply depends on the link's cookies; no shared cache keeps it.
  opts.extra_headers.emplace_back("Cache-Control", "private, no-store");
  // ServeFile replies itself, errors included.
  afterServe(s, count, fileshdr::ServeFile(c, *deps_->FS(), path, opts).whole);
}

void ShareHandlers::list(web::Context& c, const std::string& id) {
  Share s;
  if (!openLink(c, id, false, s)) return;
  if (s.kind != KindDownload) return reply(c, 403, ErrUploadOnly);
  if (!requireUnlocked(c, s)) return;
  std::string rel;
  if (!confined(c, s, c.Query(fileshdr::ListDirQuery), rel)) return;
  auto [infos, err] = deps_->FS()->ListDir(fileshdr::FileHandlers::FsPath(s.path + "/" + rel));
  if (err) {
    if (err.IsNotExist()) return reply(c, 404, Error::New("folder does not exist"));
    if (err.Errno() == ENOTDIR) return reply(c, 400, ErrFileLink);
    return reply(c, 500, err);
  }
  fileshdr::ListResp resp;
  for (const auto& info : infos) {
    // Links are never shown: whether one leads out is decided when it is
    // used, and a listing that showed it would invite a refused click.
    if (S_ISLNK(info.mode)) continue;
    resp.Metadatas.push_back(fileshdr::MetadataResp::From(info));
  }
  std::string body;
  resp.AppendJSON(body);
  c.SetHeader("Cache-Control", "private, no-store");
  c.Data(200, "application/json; charset=utf-8", body);
}

}  // namespace shares
