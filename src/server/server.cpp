// Server assembly: the dependency record, the handler objects, the
// middleware chain, the client files, the routes and the HTTP server.
#include "src/server/server.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "src/apppasswords/gate.h"
#include "src/apppasswords/handlers.h"
#include "src/checksums/handlers.h"
#include "src/cryptoutil/jwt/jwt.h"
#include "src/fs/local/fs.h"
#include "src/handlers/backuphdr/handler.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/fileshdr/upload_sweep.h"
#include "src/handlers/settings/handler.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/handlers/util/util.h"
#include "src/kvstore/filedbpvd/provider.h"
#include "src/shares/handlers.h"
#include "src/tus/handlers.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "src/web/util.h"
#include "src/zip/handlers.h"
#include "src/webdav/handler.h"

namespace server {

namespace {

using errors::Error;

// Request body limits: what the largest valid request of a route needs.
// An upload chunk is at most 8 MiB in the browser client
// (public/static/js/uploads.js), 10.7 MiB in base64 and JSON; the limit
// leaves room for other clients' escapes and line breaks. Every other
// route takes a few short texts.
constexpr uint64_t kJSONBodyLimit = 1 << 20;
constexpr uint64_t kChunkBodyLimit = 16 << 20;

// A route handler bound to its object, named "package.Type.Method" so that
// access control can compare the last element. The body is read here, after
// the middleware (access control, the client files) let the request through
// and within the route's limit: one past it is answered 413 unread.
template <class T>
web::NamedHandler route(const std::shared_ptr<T>& obj, void (T::*method)(web::Context&), std::string name) {
  return {std::move(name), [obj, method](web::Context& c) {
            // ReadBody's only error is ErrBodyTooLarge (a cut body throws).
            if (Error err = c.ReadBody()) {
              c.JSON(util::ErrResp(c, 413, err));
              return;
            }
            ((*obj).*method)(c);
          }};
}

// One row of a route table: method, path and the handler object's member,
// whose name completes the handler's name; the most body bytes it takes.
template <class T>
struct Route {
  const char* method;
  const char* path;
  void (T::*member)(web::Context&);
  const char* name;
  uint64_t body_limit = kJSONBodyLimit;
};

// Adds the routes in table order; `type` is "package.Type".
template <class T>
void addRoutes(web::RouterGroup& group, const std::shared_ptr<T>& obj, const std::string& type,
               std::initializer_list<Route<T>> routes) {
  for (const Route<T>& r : routes) {
    group.Handle(r.method, r.path, route(obj, r.member, type + "." + r.name), r.body_limit);
  }
}

// Test hook, not a setting: FERRYDOCK_TEST_WRITE_STALL_MS, when set to a
// positive number, replaces the five minutes a reply may make no progress,
// so that an integration test of a stalled download need not wait that
// long. Read once, when the server is assembled.
int64_t writeStallMs() {
  const char* v = std::getenv("FERRYDOCK_TEST_WRITE_STALL_MS");
  if (v == nullptr) return web::kWriteStallMs;
  char* end = nullptr;
  const long long ms = std::strtoll(v, &end, 10);
  return end != v && *end == '\0' && ms > 0 ? ms : web::kWriteStallMs;
}

class serverImpl : public Server {
 public:
  serverImpl(std::unique_ptr<web::HttpServer> http, std::shared_ptr<depidx::Deps> deps)
      : http_(std::move(http)), deps_(std::move(deps)) {}
  Error ListenAndServe() override { return http_->ListenAndServe(); }
  std::shared_ptr<depidx::Deps> GetDeps() const override { return deps_; }

 private:
  std::unique_ptr<web::HttpServer> http_;
  std::shared_ptr<depidx::Deps> deps_;
};

// Files made by the server: rw for owner and group.
constexpr mode_t kFilePerm = 0660;
constexpr int64_t kMaxStrLen = 1024;

// Builds the dependency record, after the store's repairs of what a killed
// process left (stale locks, half-done uploads). Errors: the token secret's
// (no random bytes), the key-value store's (opening it, clearing stale
// locks).
std::pair<std::shared_ptr<depidx::Deps>, Error> initDeps(const std::shared_ptr<stratum::ICfg>& cfg) {
  // 1. The token secret, or a generated one with a warning.
  auto [secret, secretErr] = cryptoutil::jwt::SecretFromCfg(*cfg);
  if (secretErr) return {nullptr, secretErr};

  // 2. The local file system over Fs.Root.
  std::string root = cfg->GrabString("Fs.Root");
  auto filesystem = fs::local::NewLocalFS(root, kFilePerm, cfg->GrabInt("Fs.OpensLimit"), cfg->GrabInt("Fs.OpenTTL"));

  // 3. The token codec: HS256 keyed with the secret.
  auto token = std::make_shared<cryptoutil::jwt::JWTEncDec>(secret);

  // 4. The key-value store in the same root.
  auto [kv, kvErr] = filedbpvd::New(root, kMaxStrLen);
  if (kvErr) return {nullptr, kvErr};
  // A process killed inside a locked upload section left its lock behind;
  // no request of this process holds one yet.
  if (Error err = kv->ClearLocks()) return {nullptr, err};
  // It may also have left an upload between two of its steps, which no
  // request could finish; the sweep makes each resumable or removes it.
  // Its problems leave their uploads as they were and do not stop the start.
  auto [namespaces, nsErr] = kv->Namespaces();
  if (nsErr) {
    std::printf("upload sweep: %s\n", web::Escaped(nsErr.Message()).c_str());
  } else {
    for (const Error& err : fileshdr::SweepUploads(*kv, *filesystem, namespaces)) {
      std::printf("upload sweep: %s\n", web::Escaped(err.Message()).c_str());
    }
  }
  std::fflush(stdout);

  // 5. The record.
  auto deps = depidx::NewDeps();
  deps->SetFS(filesystem);
  deps->SetToken(token);
  deps->SetKV(kv);
  return {deps, Error()};
}

// Who a WebDAV request is: the gate's grant, or nothing once it replied.
webdav::Authenticator davAuthenticator(const std::shared_ptr<apppasswords::Gate>& gate) {
  return [gate](web::Context& c) -> std::optional<webdav::Access> {
    std::optional<apppasswords::Grant> g = gate->Check(c);
    if (!g) return std::nullopt;
    return webdav::Access{g->read_only, g->folder};
  };
}

Error initHandlers(web::Engine& engine, const std::shared_ptr<stratum::ICfg>& cfg,
                   const std::shared_ptr<depidx::Deps>& deps) {
  // 1. Account handlers (namespaces "usersInit", "users", "roles").
  auto [userHdrs, userErr] = singleuserhdr::SimpleUserHandlers::New(cfg, deps);
  if (userErr) return userErr;

  // 2. First-run administrator, asked for on the console when needed.
  if (Error err = userHdrs->SetUpAdmin(stdin, stdout)) return err;

  // 3. File handlers (creates "uploadings" and "files").
  auto [fileHdrs, fileErr] = fileshdr::NewFileHandlers(cfg, deps);
  if (fileErr) return fileErr;

  // 4. Settings service.
  auto settingsSvc = settings::NewSettingsSvc(cfg, deps);

  // 5. Access control, then 6. the client files from ../public at "/":
  // both before any route, so every route's chain has them.
  engine.Use({"singleuserhdr.SimpleUserHandlers.Auth", userHdrs->Auth()});
  engine.Use(web::Static("/", "../public"));

  // 7. Groups and routes, in this order.
  using singleuserhdr::SimpleUserHandlers;
  using fileshdr::FileHandlers;
  auto v1 = engine.Group("/v1");

  auto users = v1.Group("/users");
  addRoutes(users, userHdrs, "singleuserhdr.SimpleUserHandlers",
            {
                {"POST", "/login", &SimpleUserHandlers::Login, "Login"},
                {"POST", "/logout", &SimpleUserHandlers::Logout, "Logout"},
                {"GET", "/isauthed", &SimpleUserHandlers::IsAuthed, "IsAuthed"},
                {"PATCH", "/pwd", &SimpleUserHandlers::SetPwd, "SetPwd"},
            });

  auto filesGroup = v1.Group("/fs");
  addRoutes(filesGroup, fileHdrs, "fileshdr.FileHandlers",
            {
                {"POST", "/files", &FileHandlers::Create, "Create"},
                {"DELETE", "/files", &FileHandlers::Delete, "Delete"},
                {"GET", "/files", &FileHandlers::Download, "Download"},
                {"PATCH", "/files/chunks", &FileHandlers::UploadChunk, "UploadChunk", kChunkBodyLimit},
                {"GET", "/files/chunks", &FileHandlers::UploadStatus, "UploadStatus"},
                {"PATCH", "/files/copy", &FileHandlers::Copy, "Copy"},
                {"PATCH", "/files/move", &FileHandlers::Move, "Move"},
                {"GET", "/dirs", &FileHandlers::List, "List"},
                {"POST", "/dirs", &FileHandlers::Mkdir, "Mkdir"},
                {"GET", "/uploadings", &FileHandlers::ListUploadings, "ListUploadings"},
                {"DELETE", "/uploadings", &FileHandlers::DelUploading, "DelUploading"},
                {"GET", "/metadata", &FileHandlers::Metadata, "Metadata"},
            });

  // Zip downloads of a folder's entries (administrator only).
  auto zipHdrs = std::make_shared<zip::ZipHandlers>(deps);
  addRoutes(filesGroup, zipHdrs, "zip.ZipHandlers", {{"GET", "/zip", &zip::ZipHandlers::Zip, "Zip"}});

  // Stored files' SHA-256 (src/checksums), for the administrator.
  auto checksumHdrs = std::make_shared<checksums::ChecksumHandlers>(deps);
  addRoutes(filesGroup, checksumHdrs, "checksums.ChecksumHandlers",
            {{"GET", "/checksums", &checksums::ChecksumHandlers::Checksum, "Checksum"}});

  auto settingsGroup = v1.Group("/settings");
  addRoutes(settingsGroup, settingsSvc, "settings.SettingsSvc",
            {{"OPTIONS", "/health", &settings::SettingsSvc::Health, "Health"}});

  // App passwords (namespace "apppasswords") and the gate that the
  // standard clients' routes (/dav/, /tus/) call first: give them appGate.
  auto [appStore, appStoreErr] = apppasswords::Store::Open(deps);
  if (appStoreErr) return appStoreErr;
  auto [appGate, appGateErr] = apppasswords::Gate::New(userHdrs, deps, appStore);
  if (appGateErr) return appGateErr;
  auto appHdrs = std::make_shared<apppasswords::AppPasswordHandlers>(appStore, appGate);
  using apppasswords::AppPasswordHandlers;
  addRoutes(v1, appHdrs, "apppasswords.AppPasswordHandlers",
            {
                {"POST", "/apppasswords", &AppPasswordHandlers::Create, "Create"},
                {"GET", "/apppasswords", &AppPasswordHandlers::List, "List"},
                {"DELETE", "/apppasswords", &AppPasswordHandlers::Revoke, "Revoke"},
            });

  // Backups: the database as one consistent file, for administrators (any
  // route not public by name is theirs).
  auto backupHdr = std::make_shared<backuphdr::BackupHandler>(deps);
  auto adminGroup = v1.Group("/admin");
  addRoutes(adminGroup, backupHdr, "backuphdr.BackupHandler",
            {{"GET", "/backup", &backuphdr::BackupHandler::Backup, "Backup"}});
  // 8. WebDAV at /dav/, every method, bodies streamed by the handler (PUT
  // has no limit; the XML bodies have one of their own). Its name is
  // public in access control: it decides who the caller is itself.
  auto [dav, davErr] = webdav::Handler::New(deps, davAuthenticator(appGate));
  if (davErr) return davErr;
  engine.HandlePrefix("*", "/dav/", {"webdav.Handler.ServeDAV", [dav](web::Context& c) { dav->Serve(c); }});
  // The file endpoints' moves and deletes carry WebDAV's dead properties.
  fileHdrs->AddPathObserver(dav->PropsObserver());

  // Share links (namespaces "shares", "shareCounts"): the administrator's
  // routes, then the recipients' page and API, public by name, whose paths
  // carry the link's id (the API's largest body is a drop's chunk).
  auto [shareHdrs, shareErr] = shares::ShareHandlers::New(cfg, deps, fileHdrs, "../public");
  if (shareErr) return shareErr;
  using shares::ShareHandlers;
  auto sharesGroup = v1.Group("/shares");
  addRoutes(sharesGroup, shareHdrs, "shares.ShareHandlers",
            {
                {"POST", "", &ShareHandlers::CreateShare, "CreateShare"},
                {"GET", "", &ShareHandlers::ListShares, "ListShares"},
                {"DELETE", "", &ShareHandlers::RevokeShare, "RevokeShare"},
            });
  // The API reads a body only once the link has let the request through
  // (ShareAPI holds the routes other than a drop's chunk to kJSONBodyLimit).
  engine.HandlePrefix("*", shares::PagePrefix,
                      route(shareHdrs, &ShareHandlers::SharePage, "shares.ShareHandlers.SharePage"), kJSONBodyLimit);
  engine.HandlePrefix("*", shares::APIPrefix,
                      {"shares.ShareHandlers.ShareAPI", [shareHdrs](web::Context& c) { shareHdrs->ShareAPI(c); }},
                      kChunkBodyLimit);

  // tus 1.0 resumable uploads (src/tus) at /tus/: ids in the path, bodies
  // streamed by the handlers themselves, so no body limit and no ReadBody.
  // Like /dav/, the gate decides who the caller is (the session cookie or
  // HTTP Basic), so the handlers are public by name ("Tus" and the method's
  // name). An app password limited to reading or to one folder is refused:
  // an upload names its folder only at creation, and such a grant is meant
  // for the folder views of WebDAV.
  auto [tusHdrs, tusErr] = tus::TusHandlers::New(deps);
  if (tusErr) return tusErr;
  for (auto& r : tusHdrs->Routes(tusHdrs)) {
    const std::string method = r.handler.name.substr(r.handler.name.rfind('.') + 1);
    web::NamedHandler gated{"tus.TusHandlers.Tus" + method, [appGate, fn = std::move(r.handler.fn)](web::Context& c) {
                              std::optional<apppasswords::Grant> g = appGate->Check(c);
                              if (!g) return;
                              if (g->read_only || g->folder != "/") {
                                return c.JSON(util::ErrResp(c, 403, Error::New("this app password cannot upload")));
                              }
                              fn(c);
                            }};
    engine.HandlePrefix(r.method, "/tus/", std::move(gated));
  }
  return Error();
}

}  // namespace

std::pair<std::unique_ptr<Server>, errors::Error> NewServer(std::shared_ptr<stratum::ICfg> cfg) {
  auto [deps, depsErr] = initDeps(cfg);
  if (depsErr) return {nullptr, depsErr};

  // Release mode before the engine exists, so that it prints nothing.
  auto [debug, found] = cfg->Bool("Server.Debug");
  web::SetMode(found && debug ? web::Mode::Debug : web::Mode::Release);
  auto engine = web::Engine::Default();
  if (Error err = initHandlers(*engine, cfg, deps)) return {nullptr, err};

  web::ServerConfig sc;
  auto host = cfg->String("Server.Host").first;
  auto port = cfg->Int("Server.Port").first;
  sc.addr = host + ":" + std::to_string(port);
  sc.read_timeout_ms = cfg->Int("Server.ReadTimeout").first;
  sc.write_timeout_ms = cfg->Int("Server.WriteTimeout").first;
  sc.max_header_bytes = cfg->Int("Server.MaxHeaderBytes").first;
  sc.write_stall_ms = writeStallMs();
  auto http = std::make_unique<web::HttpServer>(sc, engine);
  return {std::make_unique<serverImpl>(std::move(http), std::move(deps)), Error()};
}

}  // namespace server
