// The account endpoints: request decoding, cookies and replies around the
// logic in account.cpp.
#include "src/handlers/singleuserhdr/handlers.h"

#include <string>

#include "src/handlers/util/util.h"
#include "src/web/context_base.h"
#include "src/web/forwarded_prefix.h"

namespace singleuserhdr {

std::string LoginClient(const web::Context& ctx) {
  // The connection's own peer address is known to the web layer's
  // contexts only; elsewhere (handler tests) the headers alone tell.
  auto* base = dynamic_cast<const web::ContextBase*>(&ctx);
  std::string peer = base != nullptr ? base->PeerIP() : std::string();
  return LoginClientKey(peer, ctx.GetHeader("X-Forwarded-For"), ctx.GetHeader("X-Real-Ip"));
}

namespace {

// The session cookie's path: "/", or behind a proxy that serves this
// server under a sub-path (web::ForwardedPrefix) that sub-path alone, so
// that the session goes to no other application of the host.
std::string cookiePath(const web::Context& ctx) {
  std::string prefix = web::ForwardedPrefix(ctx);
  return prefix.empty() ? "/" : prefix;
}

void refuseLockedOut(web::Context& ctx, int64_t retryAfterMs) {
  ctx.SetHeader("Retry-After", std::to_string((retryAfterMs + 999) / 1000));
  ctx.JSON(util::ErrResp(ctx, 429, ErrTooManyLogins));
}

}  // namespace

void SimpleUserHandlers::Login(web::Context& ctx) {
  const std::string client = LoginClient(ctx);
  // A locked-out client is refused before its password is looked at (the
  // body, within the route's 1 MiB limit, has been read by the route).
  if (int64_t ms = throttle_.LockedFor(client); ms > 0) return refuseLockedOut(ctx, ms);
  LoginReq req;
  if (Error err = ctx.BindJSON(req, {{"user", &LoginReq::User}, {"pwd", &LoginReq::Pwd}})) {
    return ctx.JSON(util::ErrResp(ctx, 500, err));
  }
  // Decided again as the attempt is counted: parallel guesses all passed
  // the check above. Until it is told the password was right, the attempt
  // counts as a failure (a fault in login() included). It ends before the
  // reply, so the client's next try sees its outcome.
  LoginThrottle::Attempt attempt = throttle_.Admit(client);
  if (!attempt.Admitted()) return refuseLockedOut(ctx, attempt.RetryAfterMs());
  LoginOutcome out = login(req, NowUnix());
  if (out.pwdMatched) {
    attempt.Succeeded();
  } else {
    attempt.Failed();
  }
  if (out.err) return ctx.JSON(util::ErrResp(ctx, out.code, out.err));
  ctx.SetCookie(TokenCookie, out.token, out.ttl, cookiePath(ctx), "", cfg_->GrabBool("Users.CookieSecure"),
                cfg_->GrabBool("Users.CookieHttpOnly"), CookieSameSite);
  ctx.JSON(util::Resp(200));
}

void SimpleUserHandlers::Logout(web::Context& ctx) {
  // Max age 0 sends no Max-Age: the browser keeps an empty cookie for its
  // session, which access control refuses as a malformed token.
  ctx.SetCookie(TokenCookie, "", 0, cookiePath(ctx), "", cfg_->GrabBool("Users.CookieSecure"),
                cfg_->GrabBool("Users.CookieHttpOnly"), CookieSameSite);
  ctx.JSON(util::Resp(200));
}

void SimpleUserHandlers::IsAuthed(web::Context& ctx) { ctx.JSON(util::Resp(200)); }

std::pair<cryptoutil::Claims, Error> SimpleUserHandlers::getUserInfo(web::Context& ctx) {
  auto [token, err] = ctx.Cookie(TokenCookie);
  if (err) return {cryptoutil::Claims{}, err};
  return deps_->Token()->FromToken(token, {{UserParam, ""}, {RoleParam, ""}, {ExpireParam, ""}});
}

void SimpleUserHandlers::SetPwd(web::Context& ctx) {
  SetPwdReq req;
  if (Error err = ctx.BindJSON(req, {{"oldPwd", &SetPwdReq::OldPwd}, {"newPwd", &SetPwdReq::NewPwd}})) {
    return ctx.JSON(util::ErrResp(ctx, 400, err));
  }
  Outcome out = setPwd(req, [&] { return getUserInfo(ctx); });
  if (out.err) return ctx.JSON(util::ErrResp(ctx, out.code, out.err));
  ctx.JSON(util::Resp(200));
}

}  // namespace singleuserhdr
