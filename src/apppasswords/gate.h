// Gate decides who a request of a standard client (WebDAV now, tus later)
// comes from and what it may do. Those clients cannot sign in through the
// login page, so their routes are public by handler name and call Check
// first: it takes HTTP Basic authentication with the administrator's name
// and either the account password or an app password (store.h), or the
// browser's session cookie "tk", so that a signed-in browser can use the
// same URLs.
//
// The account password is checked with bcrypt once and then remembered
// for a few minutes (verified_cache.h); a change of the password makes the
// remembered one stale at once. Failed Basic attempts are slowed down per
// client address by a LoginThrottle of the gate's own (429 with
// Retry-After), apart from the login page's: a sync tool left with an old
// password keeps neither the administrator's browser session (the cookie
// path is never throttled) nor the sign-in from the same address out.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/apppasswords/store.h"
#include "src/apppasswords/verified_cache.h"
#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "src/web/context.h"

namespace apppasswords {

inline constexpr const char* kChallenge = "Basic realm=\"ferrydock\"";

extern const Error ErrNoCredentials;  // "authentication required"
extern const Error ErrBadBasic;       // "malformed basic authentication"

// What the caller may do.
struct Grant {
  bool read_only = false;
  // The client path the caller is limited to ("/": everything); cleaned,
  // without a trailing "/".
  std::string folder = "/";
  // The administrator's name; "" when access control is off.
  std::string user;
  // The app password used; "" for the account password or the cookie.
  std::string app_id;

  // Whether a client path lies in `folder` (the folder itself included):
  // "/a/b" is in "/a", "/ab" is not. `path` must be cleaned first
  // (base::CleanPath of "/" + path), or ".." would lead out.
  bool InFolder(std::string_view path) const;
};

class Gate {
 public:
  using Clock = VerifiedCache::Clock;

  // `users` checks passwords and tokens; `deps`
  // gives the store of the accounts' roles; `store` the app passwords.
  // `clock` (monotonic milliseconds) times the cache.
  // Errors: VerifiedCache::New's.
  static std::pair<std::shared_ptr<Gate>, Error> New(std::shared_ptr<singleuserhdr::SimpleUserHandlers> users,
                                                     std::shared_ptr<depidx::Deps> deps, std::shared_ptr<Store> store,
                                                     Clock clock = singleuserhdr::LoginThrottle::SteadyMs);

  // Decides who the request is. With access control off (Users.EnableAuth)
  // everyone gets full rights, as on the API. Otherwise a valid session
  // cookie of the administrator wins; else the Authorization header's
  // Basic credentials must name the administrator with the account
  // password or an app password (whose rights the grant carries). On
  // success the request value "user" is the administrator's name.
  //
  // On failure it has already replied, in the API's error envelope, and
  // returns nullopt: 401 with `WWW-Authenticate: Basic realm="ferrydock"`
  // (left out for a request with X-Requested-With: the browser client's)
  // and ErrNoCredentials (no Authorization header: the cookie's error when
  // there was one), ErrBadBasic (not Basic, bad base64, no ":") or
  // singleuserhdr::ErrInvalidUser (wrong name or password); or 429 with
  // Retry-After and singleuserhdr::ErrTooManyLogins while the client is
  // slowed down for its failed attempts.
  std::optional<Grant> Check(web::Context& c);

  // Forgets what the cache holds of an app password (after its
  // revocation; Check refuses a revoked one even without this).
  void Forget(const std::string& appId) { cache_->DropApp(appId); }

  // For tests: the number of remembered credentials.
  size_t CachedCount() const { return cache_->Size(); }

  Gate(std::shared_ptr<singleuserhdr::SimpleUserHandlers> users, std::shared_ptr<depidx::Deps> deps,
       std::shared_ptr<Store> store, std::unique_ptr<VerifiedCache> cache);

 private:
  // Whether (user, pwd) is right, from the cache or checked now; sets the
  // grant's rights. Counts a check against the throttle; false with
  // retryAfterMs > 0 when the throttle refused it.
  bool verify(const std::string& user, const std::string& pwd, Grant& g, int64_t& retryAfterMs,
              const std::string& client);
  bool isAdmin(const std::string& user) const;

  std::shared_ptr<singleuserhdr::SimpleUserHandlers> users_;
  std::shared_ptr<depidx::Deps> deps_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<VerifiedCache> cache_;
  singleuserhdr::LoginThrottle throttle_;
};

// The user name and password of an Authorization header of the Basic
// scheme. Errors: ErrBadBasic.
std::pair<std::pair<std::string, std::string>, Error> ParseBasic(std::string_view header);

}  // namespace apppasswords
