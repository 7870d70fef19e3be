// The web engine: routes grouped under path prefixes, middleware chains, the
// not-found path, the trailing-slash redirect, and the stock middleware
// (access log, panic guard, client files).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/web/context.h"

namespace web {

// Debug mode prints a warning when an engine is made and one line per
// registered route; release mode prints nothing of its own. Set it before
// making the engine.
enum class Mode { Debug, Release };
void SetMode(Mode m);
Mode GetMode();

class Engine;
class ContextBase;

// Routes registered through a group get the group's prefix and a copy of its
// middleware as it is at registration time.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path) const;
  // Middleware for routes registered through this group from now on.
  void Use(NamedHandler mw);
  // `body_limit`: the most body bytes the route's handler may read
  // (Context::ReadBody); more is refused unread.
  void Handle(std::string_view method, std::string_view relative_path, NamedHandler h,
              uint64_t body_limit = kNoBodyLimit);
  // A route for every path below `prefix` (which ends in "/") and for the
  // prefix without its last "/": for components that map the rest of the
  // path themselves (a file tree, ids). `method` "*" takes any method,
  // extension methods included. Exact routes win; of several prefixes the
  // longest wins; a method's own prefix route wins over "*" of the same
  // prefix.
  void HandlePrefix(std::string_view method, std::string_view prefix, NamedHandler h,
                    uint64_t body_limit = kNoBodyLimit);
  void GET(std::string_view p, NamedHandler h) { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, NamedHandler h) { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, NamedHandler h) { Handle("PUT", p, std::move(h)); }
  void PATCH(std::string_view p, NamedHandler h) { Handle("PATCH", p, std::move(h)); }
  void DELETE(std::string_view p, NamedHandler h) { Handle("DELETE", p, std::move(h)); }
  void OPTIONS(std::string_view p, NamedHandler h) { Handle("OPTIONS", p, std::move(h)); }
  void HEAD(std::string_view p, NamedHandler h) { Handle("HEAD", p, std::move(h)); }

  const std::string& BasePath() const { return base_; }

 protected:
  RouterGroup(Engine* e, std::string base, std::vector<NamedHandler> handlers)
      : engine_(e), base_(std::move(base)), handlers_(std::move(handlers)) {}
  Engine* engine_;
  std::string base_;
  std::vector<NamedHandler> handlers_;
};

struct RouteInfo {
  std::string method;
  std::string path;
  std::string handler;  // qualified name of the last handler
  size_t handlers = 0;  // length of the chain
};

class Engine : public RouterGroup {
 public:
  // A bare engine, without middleware.
  Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // An engine with the access log (to standard output) and the panic guard.
  static std::shared_ptr<Engine> Default();

  // Middleware for every route registered from now on and for the
  // not-found path.
  void Use(NamedHandler mw);

  std::vector<RouteInfo> Routes() const;

  // Runs one request: its route's chain (with the route's body limit), the
  // trailing-slash redirect or the not-found path (where no body is read).
  void Serve(ContextBase& c) const;

 private:
  friend class RouterGroup;
  using Chain = std::vector<NamedHandler>;
  struct Route {
    Chain chain;
    uint64_t body_limit;
  };

  struct PrefixRoute {
    std::string method;  // "*" for any
    std::string prefix;  // ends in "/"
    std::shared_ptr<const Route> route;
  };

  void AddRoute(std::string method, std::string path, Chain chain, uint64_t body_limit);
  void AddPrefixRoute(std::string method, std::string prefix, Chain chain, uint64_t body_limit);
  // The prefix route for the method and path, or nullptr.
  const Route* FindPrefix(const std::string& method, const std::string& path) const;
  void RunRoute(ContextBase& c, const Route& r) const;
  void RedirectTrailingSlash(ContextBase& c) const;

  std::unordered_map<std::string, std::unordered_map<std::string, std::shared_ptr<const Route>>> trees_;
  std::vector<RouteInfo> routes_;
  Chain no_route_;
  // Longest prefix first, so the first match is the one to take.
  std::vector<PrefixRoute> prefixes_;
};

// The access-log middleware: one line per request on standard output
// (file descriptor 1), coloured when that is a terminal and TERM is not
// "dumb". A request whose body never arrived whole (BodyCut) has none.
NamedHandler Logger();
// The same, writing to `fd`, coloured or not as told.
NamedHandler LoggerTo(int fd, bool colour);

// The panic guard: a fault in a later handler is reported on standard error
// and answered 500 with an empty body; a broken connection gets no reply.
NamedHandler Recovery();
NamedHandler RecoveryTo(int fd);

// Serves the files below `root` at `url_prefix` (no directory listings).
// When the request names no file, the chain goes on untouched.
NamedHandler Static(std::string url_prefix, std::string root);

// The content type of a file name's extension ("" when unknown).
std::string TypeByExtension(std::string_view name);

}  // namespace web
