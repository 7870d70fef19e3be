// The account logic behind SimpleUserHandlers: password hashing, the
// first-run set-up, and the decisions of the endpoints and of access control.
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "src/handlers/singleuserhdr/handlers.h"

namespace singleuserhdr {

const Error ErrInvalidUser = Error::New("invalid user name or password");
const Error ErrInvalidConfig = Error::New("invalid user config");
const Error ErrEmptyUserName = Error::New("user name can not be empty");
const Error ErrPwdNotUpdated = Error::New("password is not updated");
const Error ErrFailToSetPwd = Error::New("fail to set password");
const Error ErrPwdTooLong = Error::New("password can not be longer than 72 bytes");
const Error ErrPwdHasNUL = Error::New("password can not contain NUL bytes");
const Error ErrNotAllowed = Error::New("not allowed");
const Error ErrTokenExpired = Error::New("token is expired");
const Error ErrPwdMismatch = Error::New("bcrypt: hashed password is not the hash of the given password");
const Error ErrNotBcryptHash = Error::New("bcrypt: stored text is not a bcrypt hash");
const Error ErrTooManyLogins = Error::New("too many failed logins, try again later");

namespace {

constexpr int kBcryptCost = 10;

// crypt_data is 32 KiB: keep it off the request thread's stack.
struct CryptData {
  crypt_data data;
  CryptData() { std::memset(&data, 0, sizeof data); }
};

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of bcrypt's
// base64 alphabet. Anything else would make crypt_r pick another algorithm.
bool isBcryptHash(std::string_view h) {
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(h[4])) || !std::isdigit(static_cast<unsigned char>(h[5]))) return false;
  for (size_t i = 7; i < h.size(); ++i) {
    char c = h[i];
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '/')) return false;
  }
  return true;
}

// crypt_blowfish's "$2a$" differs from plain bcrypt for a few passwords
// with 8-bit bytes (a counter-measure against hashes of its old sign bug),
// while other implementations compute 2a, 2b and 2y alike. Computing under
// "$2b$" and writing the version back keeps the hashes readable elsewhere.
std::string asVersion2b(std::string_view setting) {
  std::string s(setting);
  s[2] = 'b';
  return s;
}

}  // namespace

Error ValidateNewPwd(std::string_view pwd) {
  if (pwd.size() > MaxPwdBytes) return ErrPwdTooLong;
  if (pwd.find('\0') != std::string_view::npos) return ErrPwdHasNUL;
  return {};
}

std::pair<std::string, Error> HashPwd(std::string_view pwd) {
  // bcrypt would silently cut the password at 72 bytes or at a NUL byte.
  if (Error err = ValidateNewPwd(pwd)) return {"", err};
  unsigned char rnd[16];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return {"", Error::New("fail to read random bytes")};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", kBcryptCost, reinterpret_cast<const char*>(rnd), sizeof rnd, setting,
                       sizeof setting) == nullptr) {
    return {"", Error::Sys("crypt_gensalt", "", errno)};
  }
  auto cd = std::make_unique<CryptData>();
  std::string p(pwd);
  errno = 0;
  const char* h = crypt_r(p.c_str(), setting, &cd->data);
  if (h == nullptr || h[0] == '*') return {"", Error::Sys("crypt", "", errno ? errno : EINVAL)};
  std::string hash(h);
  hash[2] = 'a';  // stored as version 2a
  return {hash, {}};
}

Error ComparePwd(std::string_view hash, std::string_view pwd) {
  if (!isBcryptHash(hash)) return ErrNotBcryptHash;
  // No stored hash was made from such a password (HashPwd refuses them),
  // and crypt_r would compare only a prefix of it.
  if (ValidateNewPwd(pwd)) return ErrPwdMismatch;
  auto cd = std::make_unique<CryptData>();
  std::string p(pwd), setting = asVersion2b(hash);
  const char* h = crypt_r(p.c_str(), setting.c_str(), &cd->data);
  if (h == nullptr || h[0] == '*') return ErrNotBcryptHash;
  // Everything after the version letter: cost, salt and digest.
  if (std::strlen(h) != hash.size() || CRYPTO_memcmp(h + 3, hash.data() + 3, hash.size() - 3) != 0) {
    return ErrPwdMismatch;
  }
  return {};
}

std::pair<std::string, Error> generatePwd() {
  static_assert(PwdAlphabet.size() == 32, "one letter per 5 random bits");
  constexpr int kLetters = 20, kGroup = 5;
  unsigned char rnd[kLetters];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return {"", Error::New("fail to read random bytes")};
  std::string out;
  for (int i = 0; i < kLetters; ++i) {
    if (i > 0 && i % kGroup == 0) out.push_back('-');
    // 256 is a multiple of 32: the low five bits are uniform.
    out.push_back(PwdAlphabet[rnd[i] & 31]);
  }
  OPENSSL_cleanse(rnd, sizeof rnd);
  return {out, {}};
}

std::string_view GetHandlerName(std::string_view fullName) {
  size_t dot = fullName.rfind('.');
  return dot == std::string_view::npos ? fullName : fullName.substr(dot + 1);
}

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::pair<std::shared_ptr<SimpleUserHandlers>, Error> SimpleUserHandlers::New(std::shared_ptr<stratum::ICfg> cfg,
                                                                              std::shared_ptr<depidx::Deps> deps) {
  for (const char* ns : {InitNs, UsersNs, RolesNs}) {
    if (Error err = deps->KV()->AddNamespace(ns)) return {nullptr, err};
  }
  return {std::make_shared<SimpleUserHandlers>(std::move(cfg), std::move(deps)), {}};
}

std::pair<std::string, Error> SimpleUserHandlers::Init(const std::string& user, const std::string& pwd) {
  if (user.empty()) return {"", ErrEmptyUserName};
  auto [hash, err] = HashPwd(pwd);
  if (err) return {"", err};
  auto* kv = deps_->KV();
  if (Error e = kv->SetStringIn(UsersNs, user, hash)) return {"", e};
  pwdGen_.fetch_add(1, std::memory_order_acq_rel);
  if (Error e = kv->SetStringIn(RolesNs, user, AdminRole)) return {"", e};
  // Written last: an interrupted set-up runs again at the next start.
  if (Error e = kv->SetStringIn(InitNs, InitTimeParam, std::to_string(NowUnix()))) return {"", e};
  return {pwd, {}};
}

namespace {

// One word delimited by white space, as scanf's "%s" reads it; empty when
// the input ends or fails first.
std::string readWord(std::FILE* in) {
  std::string word;
  int c;
  while ((c = std::fgetc(in)) != EOF && std::isspace(c)) {
  }
  while (c != EOF && !std::isspace(c)) {
    word.push_back(static_cast<char>(c));
    c = std::fgetc(in);
  }
  if (c != EOF) std::ungetc(c, in);
  return word;
}

}  // namespace

Error SimpleUserHandlers::SetUpAdmin(std::FILE* in, std::FILE* out) {
  if (!cfg_->BoolOr("Users.EnableAuth", true)) return {};
  if (deps_->KV()->GetStringIn(InitNs, InitTimeParam).second) return {};

  auto [name, nameFound] = cfg_->String("ENV.DEFAULTADMIN");
  if (!nameFound || name.empty()) {
    std::fputs("Please input admin name: ", out);
    std::fflush(out);
    name = readWord(in);
  }
  auto [pwd, pwdFound] = cfg_->String("ENV.DEFAULTADMINPWD");
  if (!pwdFound || pwd.empty()) {
    auto [generated, err] = generatePwd();
    if (err) return err;
    pwd = generated;
    std::fprintf(out, "password is generated: %s, please update it after login\n", pwd.c_str());
    std::fflush(out);
  }
  if (auto [_, err] = Init(name, pwd); err) return err;
  std::fprintf(out, "user (%s) is created\n", name.c_str());
  std::fflush(out);
  return {};
}

Error SimpleUserHandlers::checkPwd(const std::string& user, const std::string& pwd) {
  auto [hash, found] = deps_->KV()->GetStringIn(UsersNs, user);
  if (!found) return ErrInvalidConfig;
  return ComparePwd(hash, pwd);
}

namespace {

// now + ttl, held at the ends of the range: a wrapped sum would issue
// tokens that expired long ago (or never expire).
int64_t expireAt(int64_t now, int64_t ttl) {
  int64_t sum = 0;
  if (!__builtin_add_overflow(now, ttl, &sum)) return sum;
  return ttl > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

LoginOutcome SimpleUserHandlers::login(const LoginReq& req, int64_t now) {
  LoginOutcome out;
  if (Error err = checkPwd(req.User, req.Pwd)) {
    out.code = 500;
    out.err = err;
    return out;
  }
  out.pwdMatched = true;
  auto [role, found] = deps_->KV()->GetStringIn(RolesNs, req.User);
  if (!found) {
    out.code = 501;
    out.err = ErrInvalidConfig;
    return out;
  }
  out.ttl = cfg_->GrabInt("Users.CookieTTL");
  cryptoutil::Claims claims{
      {UserParam, req.User},
      {RoleParam, role},
      {ExpireParam, std::to_string(expireAt(now, out.ttl))},
  };
  auto [token, err] = deps_->Token()->ToToken(claims);
  if (err) {
    out.code = 500;
    out.err = err;
    return out;
  }
  out.token = std::move(token);
  return out;
}

Outcome SimpleUserHandlers::setPwd(const SetPwdReq& req,
                                   const std::function<std::pair<cryptoutil::Claims, Error>()>& userInfo) {
  if (req.OldPwd == req.NewPwd) return {400, ErrPwdNotUpdated};
  if (Error err = ValidateNewPwd(req.NewPwd)) return {400, err};
  auto [claims, infoErr] = userInfo();
  if (infoErr) return {401, infoErr};
  const std::string user = claims[UserParam];
  auto* kv = deps_->KV();
  auto [hash, found] = kv->GetStringIn(UsersNs, user);
  if (!found) return {500, ErrInvalidConfig};
  if (ComparePwd(hash, req.OldPwd)) return {401, ErrInvalidUser};
  auto [newHash, err] = HashPwd(req.NewPwd);
  if (err) return {500, ErrFailToSetPwd};
  // Counted even when the write fails: it may have landed all the same.
  Error werr = kv->SetStringIn(UsersNs, user, newHash);
  pwdGen_.fetch_add(1, std::memory_order_acq_rel);
  if (werr) return {500, ErrInvalidConfig};
  return {200, {}};
}

namespace {

// ServeDAV (WebDAV at /dav/) and the tus handlers check who the caller is
// themselves (Basic or the tk cookie, through the credential gate), so
// access control lets them pass. SharePage and ShareAPI: share links, for
// people without an account (the link's own checks decide what they get).
bool isExposed(std::string_view handler) {
  return handler == "Login" || handler == "Health" || handler == "ServeDAV" || handler == "SharePage" ||
         handler == "ShareAPI" || handler == "TusOptions" || handler == "TusCreate" || handler == "TusHead" ||
         handler == "TusPatch" || handler == "TusTerminate";
}

bool isPublicURL(std::string_view url) { return url == "/" || url.starts_with("/static"); }

// A signed 64-bit decimal with an optional sign; the failures are worded
// like Go's strconv, whose texts clients of this API already know.
std::pair<int64_t, Error> parseInt64(const std::string& s) {
  auto fail = [&s](const char* why) {
    return std::pair<int64_t, Error>{0, Error::New("strconv.ParseInt: parsing \"" + s + "\": " + why)};
  };
  std::string_view v(s);
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return fail("invalid syntax");
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : v) {
    if (c < '0' || c > '9') return fail("invalid syntax");
    uint64_t digit = static_cast<uint64_t>(c - '0');
    if (acc > (limit - digit) / 10) overflow = true;
    else acc = acc * 10 + digit;
  }
  if (overflow) return fail("value out of range");
  return {neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc), {}};
}

}  // namespace

bool SimpleUserHandlers::authEnabled() const {
  static const std::string kEnableAuth = "Users.EnableAuth";
  return cfg_->BoolOr(kEnableAuth, false);
}

bool SimpleUserHandlers::needsToken(std::string_view handlerName, std::string_view url) const {
  return authEnabled() && !isExposed(GetHandlerName(handlerName)) && !isPublicURL(url);
}

AccessDecision SimpleUserHandlers::decideAccess(std::string_view handlerName, std::string_view url,
                                                const std::pair<std::string, Error>& cookie, int64_t now) const {
  if (!needsToken(handlerName, url)) {
    AccessDecision d;
    d.pass = true;
    d.values[UserParam] = AnonymousUser;
    return d;
  }
  return checkToken(GetHandlerName(handlerName), cookie, now);
}

AccessDecision SimpleUserHandlers::checkToken(std::string_view handler, const std::pair<std::string, Error>& cookie,
                                              int64_t now) const {
  AccessDecision d;
  auto refuse = [&d](Error err) {
    d.pass = false;
    d.refusal = {401, std::move(err)};
    return d;
  };
  if (cookie.second) return refuse(cookie.second);
  auto [claims, err] = deps_->Token()->FromToken(
      cookie.first, cryptoutil::Claims{{UserParam, ""}, {RoleParam, ""}, {ExpireParam, ""}});
  if (err) return refuse(err);
  d.values = claims;
  auto [expire, perr] = parseInt64(claims[ExpireParam]);
  if (perr) return refuse(perr);
  if (now >= expire) return refuse(ErrTokenExpired);
  if (claims[RoleParam] != AdminRole && handler != "Download") return refuse(ErrNotAllowed);
  d.pass = true;
  return d;
}

}  // namespace singleuserhdr
