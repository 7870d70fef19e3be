// Server assembly: the dependency record, the handler objects, the
// middleware chain, the client files, the routes and the HTTP server.
#include "src/server/server.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "src/handlers/settings/handler.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"

namespace server {

namespace {

using errors::Error;

// A route handler bound to its object, named "package.Type.Method" so that
// access control can compare the last element.
template <class T>
web::NamedHandler route(const std::shared_ptr<T>& obj, void (T::*method)(web::Context&), std::string name) {
  return {std::move(name), [obj, method](web::Context& c) { ((*obj).*method)(c); }};
}

[[maybe_unused]] [[noreturn]] void stop(const Error& err) {
  std::string msg = err.Message() + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  std::exit(2);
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

// Builds the dependency record; a failure stops start-up here.
std::shared_ptr<depidx::Deps> initDeps(const std::shared_ptr<stratum::ICfg>& cfg) {
  auto deps = depidx::NewDeps();
  (void)cfg;
  // 1. Token secret: ENV.TOKENSECRET, or a generated one with a warning.
  // 2. Local file system over Fs.Root (Fs.OpensLimit, Fs.OpenTTL).
  // 3. Token codec: HS256 keyed with the secret.
  // 4. Key-value store in Fs.Root, texts of at most 1024 bytes.
  // 5. deps->SetFS(...), deps->SetToken(...), deps->SetKV(...).
  return deps;
}

Error initHandlers(web::Engine& engine, const std::shared_ptr<stratum::ICfg>& cfg,
                   const std::shared_ptr<depidx::Deps>& deps) {
  // 1. Account handlers (namespaces "usersInit", "users", "roles").
  // 2. First-run administrator when Users.EnableAuth (true when absent)
  //    and "initTime" is absent from "usersInit".
  // 3. File handlers (creates "uploadings" and "files").
  // 4. Settings service.
  auto settingsSvc = settings::NewSettingsSvc(cfg, deps);
  // 5. Access-control middleware of the account handlers: engine.Use(...).
  // 6. Client files from ../public at "/", no listings.
  engine.Use(web::Static("/", "../public"));

  // 7. Groups and routes, in this order.
  auto v1 = engine.Group("/v1");
  auto users = v1.Group("/users");
  // POST /login, POST /logout, GET /isauthed, PATCH /pwd
  (void)users;
  auto filesGroup = v1.Group("/fs");
  // POST /files, DELETE /files, GET /files, PATCH /files/chunks,
  // GET /files/chunks, PATCH /files/copy, PATCH /files/move, GET /dirs,
  // POST /dirs, GET /uploadings, DELETE /uploadings, GET /metadata
  (void)filesGroup;
  auto settingsGroup = v1.Group("/settings");
  settingsGroup.OPTIONS("/health", route(settingsSvc, &settings::SettingsSvc::Health, "settings.SettingsSvc.Health"));
  return Error();
}

}  // namespace

std::pair<std::unique_ptr<Server>, errors::Error> NewServer(std::shared_ptr<stratum::ICfg> cfg) {
  auto deps = initDeps(cfg);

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
  auto http = std::make_unique<web::HttpServer>(sc, engine);
  return {std::make_unique<serverImpl>(std::move(http), std::move(deps)), Error()};
}

}  // namespace server
