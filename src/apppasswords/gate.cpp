#include "src/apppasswords/gate.h"

#include <openssl/crypto.h>

#include "src/base/http_space.h"
#include "src/base/equal_fold.h"
#include "src/base64/base64.h"
#include "src/handlers/util/util.h"

namespace apppasswords {

using singleuserhdr::SimpleUserHandlers;

const Error ErrNoCredentials = Error::New("authentication required");
const Error ErrBadBasic = Error::New("malformed basic authentication");

bool Grant::InFolder(std::string_view path) const {
  if (folder == "/") return true;
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

std::pair<std::pair<std::string, std::string>, Error> ParseBasic(std::string_view header) {
  constexpr std::string_view kScheme = "basic";
  std::string_view h = base::TrimHTTPSpace(header);
  if (h.size() <= kScheme.size() || !base::EqualFoldASCII(h.substr(0, kScheme.size()), kScheme) ||
      (h[kScheme.size()] != ' ' && h[kScheme.size()] != '\t')) {
    return {{}, ErrBadBasic};
  }
  std::string_view b64 = base::TrimHTTPSpace(h.substr(kScheme.size()));
  auto [text, err] = base64::StdDecode(b64);
  if (err) return {{}, ErrBadBasic};
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    OPENSSL_cleanse(text.data(), text.size());
    return {{}, ErrBadBasic};
  }
  std::pair<std::string, std::string> out{text.substr(0, colon), text.substr(colon + 1)};
  OPENSSL_cleanse(text.data(), text.size());
  return {std::move(out), {}};
}

std::pair<std::shared_ptr<Gate>, Error> Gate::New(std::shared_ptr<SimpleUserHandlers> users,
                                                  std::shared_ptr<depidx::Deps> deps, std::shared_ptr<Store> store,
                                                  Clock clock) {
  auto [cache, err] = VerifiedCache::New(std::move(clock));
  if (err) return {nullptr, err};
  return {std::make_shared<Gate>(std::move(users), std::move(deps), std::move(store), std::move(cache)), {}};
}

Gate::Gate(std::shared_ptr<SimpleUserHandlers> users, std::shared_ptr<depidx::Deps> deps,
           std::shared_ptr<Store> store, std::unique_ptr<VerifiedCache> cache)
    : users_(std::move(users)), deps_(std::move(deps)), store_(std::move(store)), cache_(std::move(cache)) {}

namespace {

// A page's own script says so with X-Requested-With (which a browser never
// sends by itself): it gets no challenge, which would make the browser open
// its own password prompt over a page that has a sign-in of its own.
void challenge(web::Context& c, const Error& err) {
  if (!c.HasHeader("X-Requested-With")) c.SetHeader("WWW-Authenticate", kChallenge);
  c.JSON(util::ErrResp(c, 401, err));
}

void grantApp(Grant& g, const AppPassword& rec) {
  g.read_only = rec.readOnly;
  g.folder = rec.folder;
  g.app_id = rec.id;
}

}  // namespace

bool Gate::isAdmin(const std::string& user) const {
  auto [role, found] = deps_->KV()->GetStringIn(singleuserhdr::RolesNs, user);
  return found && role == singleuserhdr::AdminRole;
}

bool Gate::verify(const std::string& user, const std::string& pwd, Grant& g, int64_t& retryAfterMs,
                  const std::string& client) {
  const std::string key = cache_->Key(user, pwd);
  if (std::optional<VerifiedCache::Entry> hit = cache_->Find(key)) {
    if (hit->appId.empty() && hit->generation == users_->PwdGeneration()) return true;
    if (!hit->appId.empty()) {
      if (std::optional<AppPassword> rec = store_->Get(hit->appId)) {
        grantApp(g, *rec);
        store_->Touch(rec->id, singleuserhdr::NowUnix());
        return true;
      }
    }
    // The password changed or the app password was revoked since.
    cache_->Drop(key);
  }

  singleuserhdr::LoginThrottle::Attempt attempt = throttle_.Admit(client);
  if (!attempt.Admitted()) {
    retryAfterMs = std::max<int64_t>(attempt.RetryAfterMs(), 1);
    return false;
  }
  // Until it is told otherwise, the attempt counts as a failure (a fault
  // on the way included).
  if (!isAdmin(user)) return false;
  if (std::optional<AppPassword> rec = store_->FindBySecret(pwd)) {
    attempt.Succeeded();
    cache_->Put(key, {0, rec->id});
    grantApp(g, *rec);
    store_->Touch(rec->id, singleuserhdr::NowUnix());
    return true;
  }
  // Read before the check: a change of the password during it leaves the
  // entry stale rather than the old password remembered.
  const uint64_t generation = users_->PwdGeneration();
  if (users_->checkPwd(user, pwd)) return false;
  attempt.Succeeded();
  cache_->Put(key, {generation, ""});
  return true;
}

std::optional<Grant> Gate::Check(web::Context& c) {
  if (!users_->authEnabled()) return Grant{};

  // The browser's session: never throttled, so that guesses from anywhere
  // cannot lock the administrator out of it.
  std::pair<std::string, Error> cookie = c.Cookie(singleuserhdr::TokenCookie);
  Error cookieErr = cookie.second;
  if (!cookieErr) {
    singleuserhdr::AccessDecision d = users_->checkToken("", cookie, singleuserhdr::NowUnix());
    if (d.pass) {
      Grant g;
      g.user = d.values[singleuserhdr::UserParam];
      c.Set(singleuserhdr::UserParam, g.user);
      return g;
    }
    cookieErr = d.refusal.err;
  }

  const std::string header = c.GetHeader("Authorization");
  if (header.empty()) {
    // A stale or malformed cookie says more than "no credentials".
    challenge(c, cookie.second ? ErrNoCredentials : cookieErr);
    return std::nullopt;
  }
  auto [creds, perr] = ParseBasic(header);
  if (perr) {
    challenge(c, perr);
    return std::nullopt;
  }
  Grant g;
  int64_t retryAfterMs = 0;
  const bool ok = verify(creds.first, creds.second, g, retryAfterMs, singleuserhdr::LoginClient(c));
  OPENSSL_cleanse(creds.second.data(), creds.second.size());
  if (!ok) {
    if (retryAfterMs > 0) {
      c.SetHeader("Retry-After", std::to_string((retryAfterMs + 999) / 1000));
      c.JSON(util::ErrResp(c, 429, singleuserhdr::ErrTooManyLogins));
    } else {
      challenge(c, singleuserhdr::ErrInvalidUser);
    }
    return std::nullopt;
  }
  g.user = creds.first;
  c.Set(singleuserhdr::UserParam, g.user);
  return g;
}

}  // namespace apppasswords
