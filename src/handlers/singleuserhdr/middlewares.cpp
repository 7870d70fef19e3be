// Auth: the access-control middleware. Refuses cross-origin requests
// (same_origin.h), then decides from the route's handler name, the URL and
// the token cookie whether a request goes on, and puts the caller's
// identity into the request context.
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/handlers/singleuserhdr/same_origin.h"
#include "src/handlers/util/util.h"

namespace singleuserhdr {

web::HandlerFunc SimpleUserHandlers::Auth() {
  return [this](web::Context& ctx) {
    // Before everything else: a page of another origin gets nowhere, not
    // even to the login.
    if (RefuseCrossOrigin(ctx)) return;
    // The URL as the request line wrote it: "/?" keeps its "?" and the
    // absolute form keeps scheme and host, so neither is the public root.
    std::string name_copy, url_copy;
    std::string_view name = ctx.HandlerNameView(name_copy);
    std::string_view url = ctx.RequestURIView(url_copy);
    // Public requests (the health probe among them) read no cookie.
    if (!needsToken(name, url)) {
      ctx.SetText(UserParam, AnonymousUser);
      ctx.Next();
      return;
    }
    AccessDecision d = decideAccess(name, url, ctx.Cookie(TokenCookie), NowUnix());
    for (auto& [k, v] : d.values) ctx.Set(k, v);
    if (!d.pass) {
      ctx.Abort();
      ctx.JSON(util::ErrResp(ctx, d.refusal.code, d.refusal.err));
      return;
    }
    ctx.Next();
  };
}

}  // namespace singleuserhdr
