// SimpleUserHandlers: the administrator account (first-run set-up, password
// checks) and the account endpoints Login, Logout, IsAuthed and SetPwd, plus
// the access-control middleware Auth (middlewares.cpp). Failed logins are
// slowed by a LoginThrottle (login_throttle.h); Auth first refuses
// cross-origin requests (same_origin.h).
//
// Accounts live in three namespaces of the key-value store: "usersInit"
// (the set-up time under "initTime"), "users" (user name -> bcrypt hash) and
// "roles" (user name -> role).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/cryptoutil/token.h"
#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/handlers/singleuserhdr/login_throttle.h"
#include "src/web/context.h"
#include "stratum/icfg.h"

namespace singleuserhdr {

using errors::Error;

inline constexpr const char* InitNs = "usersInit";
inline constexpr const char* UsersNs = "users";
inline constexpr const char* RolesNs = "roles";
inline constexpr const char* InitTimeParam = "initTime";
inline constexpr const char* AdminRole = "admin";
inline constexpr const char* UserParam = "user";
inline constexpr const char* RoleParam = "role";
inline constexpr const char* ExpireParam = "expire";
inline constexpr const char* TokenCookie = "tk";
inline constexpr const char* AnonymousUser = "ferrydock_anonymous";
// Browsers send the session cookie on top-level navigations from other
// sites but not on their cross-site subrequests or form posts.
inline constexpr const char* CookieSameSite = "Lax";
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t MaxPwdBytes = 72;

extern const Error ErrInvalidUser;    // "invalid user name or password"
extern const Error ErrInvalidConfig;  // "invalid user config"
extern const Error ErrEmptyUserName;  // "user name can not be empty"
extern const Error ErrPwdNotUpdated;  // "password is not updated"
extern const Error ErrFailToSetPwd;   // "fail to set password"
extern const Error ErrPwdTooLong;     // "password can not be longer than 72 bytes"
extern const Error ErrPwdHasNUL;      // "password can not contain NUL bytes"
extern const Error ErrNotAllowed;     // "not allowed"
extern const Error ErrTokenExpired;   // "token is expired"
extern const Error ErrPwdMismatch;    // bcrypt: the password does not match the hash
extern const Error ErrNotBcryptHash;  // bcrypt: the stored text is not a bcrypt hash
extern const Error ErrTooManyLogins;  // "too many failed logins, try again later"

struct LoginReq {
  std::string User;
  std::string Pwd;
};

struct SetPwdReq {
  std::string OldPwd;
  std::string NewPwd;
};

// A reply decided by the account logic: status and, for a refusal, the error.
struct Outcome {
  int code = 200;
  Error err;
};

struct LoginOutcome : Outcome {
  std::string token;
  int64_t ttl = 0;  // cookie max age in seconds
  bool pwdMatched = false;  // the password was right (even if a later step failed)
};

// What access control decided for one request.
struct AccessDecision {
  bool pass = false;
  Outcome refusal;          // when !pass
  cryptoutil::Claims values;  // request-context values to set (also when refused after decoding)
};

// bcrypt (version 2a, cost 10) through libxcrypt.
// Errors: ValidateNewPwd's; "fail to read random bytes"; a system error of
// crypt_gensalt or crypt.
std::pair<std::string, Error> HashPwd(std::string_view pwd);
// Success when pwd matches hash (2a, 2b and 2y hashes are read);
// ErrPwdMismatch or ErrNotBcryptHash otherwise.
Error ComparePwd(std::string_view hash, std::string_view pwd);
// Refuses a new password bcrypt cannot take whole.
// Errors: ErrPwdTooLong, ErrPwdHasNUL.
Error ValidateNewPwd(std::string_view pwd);

// The letters of generated passwords: digits and lower-case letters
// without i, l, o and u, which are easily taken for 1, 0 or v.
inline constexpr std::string_view PwdAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
// 20 random letters of PwdAlphabet (100 bits) in groups of five joined by
// "-", as "k3m9q-x2v7w-...": the dashes belong to the password.
// Errors: "fail to read random bytes".
std::pair<std::string, Error> generatePwd();

// The key the login throttle counts a request's client under
// (LoginClientKey of its peer address and forwarding headers).
std::string LoginClient(const web::Context& ctx);

// The last "."-separated element of a qualified handler name.
std::string_view GetHandlerName(std::string_view fullName);

class SimpleUserHandlers {
 public:
  // NewSimpleUserHandlers: adds the three namespaces. Errors: the store's.
  static std::pair<std::shared_ptr<SimpleUserHandlers>, Error> New(std::shared_ptr<stratum::ICfg> cfg,
                                                                   std::shared_ptr<depidx::Deps> deps);

  // The first-run set-up: when auth is enabled and the accounts are not set
  // up yet, creates the administrator from DEFAULTADMIN/DEFAULTADMINPWD,
  // asking on `out` and reading one word from `in` for a missing name and
  // printing a generated password for a missing one.
  // Errors: generatePwd's or Init's.
  Error SetUpAdmin(std::FILE* in, std::FILE* out);
  // Creates the administrator account; returns the password.
  // Errors: ErrEmptyUserName; HashPwd's; the store's.
  std::pair<std::string, Error> Init(const std::string& user, const std::string& pwd);
  // Errors: ErrInvalidConfig for an unknown user; ComparePwd's.
  Error checkPwd(const std::string& user, const std::string& pwd);
  // The claims user, role and expire of the request's token (not checked
  // for expiry). Errors: "http: named cookie not present"; the codec's
  // FromToken errors.
  std::pair<cryptoutil::Claims, Error> getUserInfo(web::Context& ctx);

  // Endpoints. Login refuses a locked-out client with 429, Retry-After and
  // ErrTooManyLogins before checking the password.
  void Login(web::Context& ctx);
  void Logout(web::Context& ctx);
  void IsAuthed(web::Context& ctx);
  void SetPwd(web::Context& ctx);

  // The access-control middleware bound to this record: refuses
  // cross-origin requests (403, ErrCrossOrigin), then checks the token.
  web::HandlerFunc Auth();

  // The logic behind the endpoints and the middleware, free of the web
  // layer. `now` is whole Unix seconds.
  LoginOutcome login(const LoginReq& req, int64_t now);
  // `userInfo` is asked only once the request itself is sound.
  Outcome setPwd(const SetPwdReq& req, const std::function<std::pair<cryptoutil::Claims, Error>()>& userInfo);
  // Whether a request for this handler and URL must carry a valid token.
  bool needsToken(std::string_view handlerName, std::string_view url) const;
  // `cookie` is the result of reading the token cookie.
  AccessDecision decideAccess(std::string_view handlerName, std::string_view url,
                              const std::pair<std::string, Error>& cookie, int64_t now) const;
  // decideAccess's check of the token alone, for routes that take other
  // credentials beside the cookie and so are public by name: passes a
  // valid, unexpired token of the administrator (of any role for
  // "Download"). Refusals (401): the cookie's error, the codec's, the
  // expiry's parse error, ErrTokenExpired, ErrNotAllowed.
  AccessDecision checkToken(std::string_view handler, const std::pair<std::string, Error>& cookie,
                            int64_t now) const;
  // Whether access control is on (Users.EnableAuth).
  bool authEnabled() const;

  // Changes whenever a stored password does (SetPwd, Init), so that a
  // cache of verified passwords can tell its entries are stale.
  uint64_t PwdGeneration() const { return pwdGen_.load(std::memory_order_acquire); }

  SimpleUserHandlers(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps)
      : cfg_(std::move(cfg)), deps_(std::move(deps)) {}

 private:
  std::shared_ptr<stratum::ICfg> cfg_;
  std::shared_ptr<depidx::Deps> deps_;
  LoginThrottle throttle_;
  std::atomic<uint64_t> pwdGen_{0};
};

// Current time in whole Unix seconds.
int64_t NowUnix();

}  // namespace singleuserhdr
