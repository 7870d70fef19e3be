// The account endpoints: request decoding, cookies and replies around the
// logic in account.cpp.
#include "src/handlers/singleuserhdr/handlers.h"

#include "src/handlers/util/util.h"

namespace singleuserhdr {

void SimpleUserHandlers::Login(web::Context& ctx) {
  LoginReq req;
  if (Error err = ctx.BindJSON(req, {{"user", &LoginReq::User}, {"pwd", &LoginReq::Pwd}})) {
    return ctx.JSON(util::ErrResp(ctx, 500, err));
  }
  LoginOutcome out = login(req, NowUnix());
  if (out.err) return ctx.JSON(util::ErrResp(ctx, out.code, out.err));
  ctx.SetCookie(TokenCookie, out.token, out.ttl, "/", "", cfg_->GrabBool("Users.CookieSecure"),
                cfg_->GrabBool("Users.CookieHttpOnly"), CookieSameSite);
  ctx.JSON(util::Resp(200));
}

void SimpleUserHandlers::Logout(web::Context& ctx) {
  // Max age 0 sends no Max-Age: the browser keeps an empty cookie for its
  // session, which access control refuses as a malformed token.
  ctx.SetCookie(TokenCookie, "", 0, "/", "", cfg_->GrabBool("Users.CookieSecure"),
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
