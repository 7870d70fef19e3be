#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/cryptoutil/jwt/jwt.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "tests/support/error_assert.h"
#include "tests/support/map_cfg.h"
#include "tests/support/mem_kv.h"

namespace {

using cryptoutil::Claims;
using namespace singleuserhdr;

// A known bcrypt vector, in the three versions that read alike.
const std::string kVectorPwd = "allmine";
const std::string kVectorTail = "$10$XajjQvNhvvRt5GSeFk1xFeyqRrsxkhBkUiQeg0dt.wU1qD4aFDcga";

struct Env {
  std::shared_ptr<testsupport::MapCfg> cfg = std::make_shared<testsupport::MapCfg>();
  std::shared_ptr<testsupport::MemKV> kv = std::make_shared<testsupport::MemKV>();
  std::shared_ptr<cryptoutil::jwt::JWTEncDec> codec = std::make_shared<cryptoutil::jwt::JWTEncDec>("unit-secret");
  std::shared_ptr<depidx::Deps> deps = depidx::NewDeps();
  std::shared_ptr<SimpleUserHandlers> h;

  Env() {
    deps->SetKV(kv);
    deps->SetToken(codec);
    cfg->SetBool("Users.EnableAuth", true);
    cfg->SetInt("Users.CookieTTL", 604800);
    auto [handlers, err] = SimpleUserHandlers::New(cfg, deps);
    EXPECT_OK(err);
    h = handlers;
  }
};

// Runs the set-up with `input` as standard input; returns what it printed.
std::pair<std::string, errors::Error> runSetUp(SimpleUserHandlers& h, const std::string& input) {
  std::FILE* in = input == "<unreadable>" ? std::fopen("/dev/null", "w") : std::tmpfile();
  if (input != "<unreadable>") {
    std::fputs(input.c_str(), in);
    std::rewind(in);
  }
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  errors::Error err = h.SetUpAdmin(in, out);
  std::fclose(out);
  std::fclose(in);
  std::string printed(buf, len);
  std::free(buf);
  return {printed, err};
}

TEST(Bcrypt, HashesAre2aCost10AndVerify) {
  auto [hash, err] = HashPwd("s3cret pass");
  ASSERT_OK(err);
  EXPECT_TRUE(std::regex_match(hash, std::regex(R"(\$2a\$10\$[./A-Za-z0-9]{53})"))) << hash;
  EXPECT_OK(ComparePwd(hash, "s3cret pass"));
  EXPECT_TRUE(ComparePwd(hash, "s3cret pasS").Is(ErrPwdMismatch));
  EXPECT_TRUE(ComparePwd(hash, "").Is(ErrPwdMismatch));
  auto [again, err2] = HashPwd("s3cret pass");
  EXPECT_NE(hash, again) << "fresh salt per hash";

  auto [empty, err3] = HashPwd("");
  ASSERT_OK(err3);
  EXPECT_OK(ComparePwd(empty, ""));
}

TEST(Bcrypt, ExistingHashesOfEachVersionVerify) {
  for (std::string version : {"$2a", "$2b", "$2y"}) {
    std::string hash = version + kVectorTail;
    EXPECT_OK(ComparePwd(hash, kVectorPwd)) << hash;
    EXPECT_TRUE(ComparePwd(hash, "allmine ").Is(ErrPwdMismatch)) << hash;
  }
}

// Version 2a is plain bcrypt, as 2b and 2y are: passwords with 8-bit bytes
// hash alike in every version (crypt_blowfish's 2a alone alters a few such
// hashes, which other bcrypt implementations would then not read).
TEST(Bcrypt, EightBitPasswordsHashAsInEveryOtherVersion) {
  const std::string pwd = "\xff\xff\xa3";
  const std::string tail = "$05$/OK.fbVrR/bpIqNJ5ianF.CE5elHaaO4EbggVDjb8P19RukzXSM3e";
  for (std::string version : {"$2a", "$2b", "$2y"}) {
    EXPECT_OK(ComparePwd(version + tail, pwd)) << version;
  }
  EXPECT_TRUE(ComparePwd("$2a$05$/OK.fbVrR/bpIqNJ5ianF.nqd1wy.pTMdcvrRWxyiGL2eMz.2a85.", pwd).Is(ErrPwdMismatch));

  for (std::string p : {pwd, std::string("\xff\xa3" "345"), std::string("caf\xc3\xa9")}) {
    auto [hash, err] = HashPwd(p);
    ASSERT_OK(err);
    EXPECT_EQ(hash.substr(0, 7), "$2a$10$");
    EXPECT_OK(ComparePwd(hash, p));
    EXPECT_OK(ComparePwd("$2b" + hash.substr(3), p)) << hash;
  }
}

TEST(Bcrypt, NonBcryptStoredTextIsRefused) {
  // "noKuEzgvI7ty2" is a DES crypt of "secret": crypt_r alone would take it.
  for (std::string stored : {std::string("noKuEzgvI7ty2"), std::string(""), std::string("secret"),
                             "$2x" + kVectorTail, "$1" + kVectorTail, "$2a" + kVectorTail.substr(0, 40),
                             "$2a$1a" + kVectorTail.substr(3), "$2a" + kVectorTail + "x"}) {
    EXPECT_TRUE(ComparePwd(stored, "secret").Is(ErrNotBcryptHash)) << stored;
  }
}

TEST(Bcrypt, PasswordsBcryptCannotTakeWholeAreRefused) {
  std::string p72(72, 'a'), p73(73, 'a');
  auto [h72, e72] = HashPwd(p72);
  ASSERT_OK(e72);
  EXPECT_OK(ComparePwd(h72, p72));
  // bcrypt sees only 72 bytes: a longer password must not match the prefix's hash.
  EXPECT_FALSE(ComparePwd(h72, p73).ok());
  EXPECT_FALSE(ComparePwd(h72, p72 + "different tail").ok());
  EXPECT_TRUE(HashPwd(p73).second.Is(ErrPwdTooLong));

  auto [hAbc, eAbc] = HashPwd("abc");
  ASSERT_OK(eAbc);
  EXPECT_FALSE(ComparePwd(hAbc, std::string("abc\0xyz", 7)).ok()) << "a NUL byte must not end the password";
  EXPECT_TRUE(HashPwd(std::string("abc\0xyz", 7)).second.Is(ErrPwdHasNUL));
}

TEST(GeneratePwd, TwentyLettersOfThirtyTwoInGroupsOfFive) {
  ASSERT_EQ(PwdAlphabet.size(), 32u);
  for (char lookAlike : std::string("ilouILOU")) EXPECT_EQ(PwdAlphabet.find(lookAlike), std::string::npos);
  std::set<std::string> seen;
  // Each letter of the alphabet shows up in every position: none is
  // favoured or left out. 400 passwords miss a given letter at a given
  // place with a chance of (31/32)^400, about 3e-6.
  std::vector<std::set<char>> byPosition(20);
  for (int i = 0; i < 400; ++i) {
    auto [p, err] = generatePwd();
    ASSERT_OK(err);
    ASSERT_TRUE(std::regex_match(p, std::regex("[^-]{5}-[^-]{5}-[^-]{5}-[^-]{5}"))) << p;
    std::string letters;
    for (char c : p) {
      if (c != '-') letters.push_back(c);
    }
    for (size_t k = 0; k < letters.size(); ++k) {
      EXPECT_NE(PwdAlphabet.find(letters[k]), std::string::npos) << p;
      byPosition[k].insert(letters[k]);
    }
    seen.insert(p);
  }
  EXPECT_EQ(seen.size(), 400u);
  for (size_t k = 0; k < byPosition.size(); ++k) EXPECT_EQ(byPosition[k].size(), 32u) << "position " << k;
}

TEST(HandlerName, LastElement) {
  EXPECT_EQ(GetHandlerName("singleuserhdr.SimpleUserHandlers.Login"), "Login");
  EXPECT_EQ(GetHandlerName("Login"), "Login");
  EXPECT_EQ(GetHandlerName(""), "");
  EXPECT_EQ(GetHandlerName("a.b."), "");
}

TEST(NewSimpleUserHandlers, AddsNamespacesAndStopsOnFailure) {
  Env env;
  EXPECT_EQ(env.kv->ns.count("usersInit") + env.kv->ns.count("users") + env.kv->ns.count("roles"), 3u);

  auto kv = std::make_shared<testsupport::MemKV>();
  kv->failingNamespaces = {"users"};
  auto deps = depidx::NewDeps();
  deps->SetKV(kv);
  auto [h, err] = SimpleUserHandlers::New(env.cfg, deps);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(err.Message(), "fake: cannot add users");
  EXPECT_EQ(kv->ns.count("roles"), 0u) << "stops at the first failure";
}

TEST(SetUpAdmin, FirstRunVariants) {
  struct Case {
    const char* name;
    const char* admin;  // nullptr: not in the configuration
    const char* pwd;
    std::string input;
    std::string wantUser;
    std::string wantPwd;    // "" when generated
    std::string wantPrinted;  // regex
    std::string wantErr;
  } cases[] = {
      {"both given", "root", "rootpwd", "", "root", "rootpwd", "user \\(root\\) is created\n", ""},
      {"password generated", "root", "", "", "root", "",
       "password is generated: [0-9a-hjkmnp-tv-z]{5}(-[0-9a-hjkmnp-tv-z]{5}){3}, please update it after login\n"
       "user \\(root\\) is created\n", ""},
      {"password absent", "root", nullptr, "", "root", "",
       "password is generated: [0-9a-hjkmnp-tv-z]{5}(-[0-9a-hjkmnp-tv-z]{5}){3}, please update it after login\n"
       "user \\(root\\) is created\n", ""},
      {"name read", "", "pw", "  boss  rest\n", "boss", "pw", "Please input admin name: user \\(boss\\) is created\n", ""},
      {"name absent, read", nullptr, "pw", "boss\n", "boss", "pw", "Please input admin name: user \\(boss\\) is created\n", ""},
      {"empty input", "", "pw", "", "", "", "Please input admin name: ", "user name can not be empty"},
      {"blank input", "", "pw", " \n\t\n", "", "", "Please input admin name: ", "user name can not be empty"},
      {"unreadable input", "", "pw", "<unreadable>", "", "", "Please input admin name: ", "user name can not be empty"},
      {"password too long", "root", "0123456789012345678901234567890123456789012345678901234567890123456789abc", "", "",
       "", "", "password can not be longer than 72 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.admin) env.cfg->SetString("ENV.DEFAULTADMIN", c.admin);
    if (c.pwd) env.cfg->SetString("ENV.DEFAULTADMINPWD", c.pwd);
    auto [printed, err] = runSetUp(*env.h, c.input);
    EXPECT_TRUE(std::regex_match(printed, std::regex(c.wantPrinted))) << printed;
    if (!c.wantErr.empty()) {
      EXPECT_EQ(err.Message(), c.wantErr);
      EXPECT_TRUE(env.kv->ns["users"].empty());
      EXPECT_TRUE(env.kv->ns["roles"].empty());
      EXPECT_TRUE(env.kv->ns["usersInit"].empty());
      continue;
    }
    ASSERT_OK(err);
    ASSERT_EQ(env.kv->ns["users"].size(), 1u);
    EXPECT_EQ(env.kv->ns["roles"], (std::map<std::string, std::string>{{c.wantUser, "admin"}}));
    ASSERT_EQ(env.kv->ns["usersInit"].size(), 1u);
    const std::string initTime = env.kv->ns["usersInit"]["initTime"];
    EXPECT_LE(std::abs(std::stoll(initTime) - NowUnix()), 5) << initTime;
    std::string pwd = c.wantPwd;
    if (pwd.empty()) {
      std::smatch m;
      ASSERT_TRUE(std::regex_search(printed, m, std::regex("generated: ([^,]+),")));
      pwd = m[1];
    }
    EXPECT_OK(env.h->checkPwd(c.wantUser, pwd));
  }
}

TEST(SetUpAdmin, SkippedWhenSetUpOrAuthDisabled) {
  Env env;
  env.cfg->SetString("ENV.DEFAULTADMIN", "root");
  ASSERT_OK(runSetUp(*env.h, "").second);
  auto hashBefore = env.kv->ns["users"]["root"];
  // Second start: nothing printed, nothing changed, whatever the environment.
  env.cfg->SetString("ENV.DEFAULTADMIN", "");
  env.cfg->SetString("ENV.DEFAULTADMINPWD", "other");
  auto [printed, err] = runSetUp(*env.h, "someone\n");
  EXPECT_OK(err);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(env.kv->ns["users"].size(), 1u);
  EXPECT_EQ(env.kv->ns["users"]["root"], hashBefore);

  Env off;
  off.cfg->SetBool("Users.EnableAuth", false);
  auto [p, e] = runSetUp(*off.h, "");
  EXPECT_OK(e);
  EXPECT_EQ(p, "");
  EXPECT_TRUE(off.kv->ns["users"].empty());
  // An absent EnableAuth counts as enabled for the set-up.
  Env absent;
  absent.cfg->Erase("Users.EnableAuth");
  absent.cfg->SetString("ENV.DEFAULTADMIN", "root");
  absent.cfg->SetString("ENV.DEFAULTADMINPWD", "pw");
  EXPECT_OK(runSetUp(*absent.h, "").second);
  EXPECT_EQ(absent.kv->ns["users"].size(), 1u);
}

TEST(Init, WritesInitTimeLastAndReportsWriteErrors) {
  Env env;
  env.kv->failingNamespaces = {"usersInit"};
  auto [pwd, err] = env.h->Init("root", "pw");
  EXPECT_EQ(err.Message(), "fake: cannot write usersInit");
  EXPECT_EQ(env.kv->ns["users"].size(), 1u) << "earlier writes stay";
  EXPECT_EQ(env.kv->ns["roles"]["root"], "admin");

  env.kv->failingNamespaces.clear();
  auto [pwd2, err2] = env.h->Init("root", "pw2");
  ASSERT_OK(err2);
  EXPECT_EQ(pwd2, "pw2");
  EXPECT_OK(env.h->checkPwd("root", "pw2"));
  EXPECT_EQ(env.h->Init("", "pw").second.Message(), "user name can not be empty");
}

TEST(Login, OutcomesAndClaims) {
  Env env;
  ASSERT_OK(env.h->Init("root", "pw").second);
  ASSERT_OK(env.kv->SetStringIn("users", "norole", HashPwd("pw").first));
  ASSERT_OK(env.kv->SetStringIn("users", "broken", "not a hash"));

  auto ok = env.h->login({"root", "pw"}, 1000);
  ASSERT_OK(ok.err);
  EXPECT_EQ(ok.ttl, 604800);
  auto [claims, err] = env.codec->FromToken(ok.token, {{"user", ""}, {"role", ""}, {"expire", ""}});
  ASSERT_OK(err);
  EXPECT_EQ(claims, (Claims{{"user", "root"}, {"role", "admin"}, {"expire", "605800"}}));

  // A lifetime past the end of the integer range never expires rather than
  // wrapping into the past.
  for (int64_t ttl : {INT64_MAX, INT64_MAX - 500}) {
    env.cfg->SetInt("Users.CookieTTL", ttl);
    auto huge = env.h->login({"root", "pw"}, 1000);
    ASSERT_OK(huge.err);
    auto [c, e] = env.codec->FromToken(huge.token, {{"expire", ""}});
    EXPECT_EQ(c["expire"], "9223372036854775807") << ttl;
  }
  env.cfg->SetInt("Users.CookieTTL", 604800);

  struct Case {
    LoginReq req;
    int code;
    std::string msg;
  } cases[] = {
      {{"root", "wrong"}, 500, ErrPwdMismatch.Message()},
      {{"nobody", "pw"}, 500, "invalid user config"},
      {{"", ""}, 500, "invalid user config"},
      {{"broken", "pw"}, 500, ErrNotBcryptHash.Message()},
      {{"norole", "pw"}, 501, "invalid user config"},
      {{"root", std::string(80, 'x')}, 500, ErrPwdMismatch.Message()},
  };
  for (const auto& c : cases) {
    auto out = env.h->login(c.req, 1000);
    EXPECT_EQ(out.code, c.code) << c.req.User;
    EXPECT_EQ(out.err.Message(), c.msg) << c.req.User;
    EXPECT_EQ(out.token, "");
  }
}

TEST(SetPwd, OutcomesInOrder) {
  auto info = [](std::string user) {
    return [user] { return std::pair<Claims, errors::Error>{Claims{{"user", user}, {"role", "admin"}, {"expire", "9"}}, {}}; };
  };
  auto noToken = [] { return std::pair<Claims, errors::Error>{Claims{}, errors::Error::New("http: named cookie not present")}; };
  bool asked = false;
  auto mustNotAsk = [&asked] {
    asked = true;
    return std::pair<Claims, errors::Error>{Claims{}, errors::Error::New("asked")};
  };

  Env env;
  ASSERT_OK(env.h->Init("root", "old").second);
  ASSERT_OK(env.kv->SetStringIn("roles", "ghost", "admin"));
  const std::string hashBefore = env.kv->ns["users"]["root"];

  struct Case {
    const char* name;
    SetPwdReq req;
    std::function<std::pair<Claims, errors::Error>()> who;
    int code;
    std::string msg;
  } cases[] = {
      {"equal passwords", {"same", "same"}, mustNotAsk, 400, "password is not updated"},
      {"both empty", {"", ""}, mustNotAsk, 400, "password is not updated"},
      {"new too long", {"old", std::string(73, 'n')}, mustNotAsk, 400, "password can not be longer than 72 bytes"},
      {"new has NUL", {"old", std::string("a\0b", 3)}, mustNotAsk, 400, "password can not contain NUL bytes"},
      {"no token", {"old", "new"}, noToken, 401, "http: named cookie not present"},
      {"unknown user", {"old", "new"}, info("ghost"), 500, "invalid user config"},
      {"wrong old", {"wrong", "new"}, info("root"), 401, "invalid user name or password"},
  };
  for (const auto& c : cases) {
    auto out = env.h->setPwd(c.req, c.who);
    EXPECT_EQ(out.code, c.code) << c.name;
    EXPECT_EQ(out.err.Message(), c.msg) << c.name;
  }
  EXPECT_FALSE(asked) << "the token is not looked at for a request refused on its own";
  EXPECT_EQ(env.kv->ns["users"]["root"], hashBefore);

  auto out = env.h->setPwd({"old", "new"}, info("root"));
  EXPECT_EQ(out.code, 200);
  EXPECT_OK(out.err);
  EXPECT_FALSE(env.h->checkPwd("root", "old").ok());
  EXPECT_OK(env.h->checkPwd("root", "new"));

  // An empty new password is taken when the old one is not empty.
  EXPECT_EQ(env.h->setPwd({"new", ""}, info("root")).code, 200);
  EXPECT_OK(env.h->checkPwd("root", ""));

  env.kv->failingNamespaces = {"users"};
  auto failed = env.h->setPwd({"", "x"}, info("root"));
  EXPECT_EQ(failed.code, 500);
  EXPECT_EQ(failed.err.Message(), "invalid user config");
}

TEST(Access, DecisionTable) {
  Env env;
  const int64_t now = 1'000'000;
  auto token = [&](Claims c) { return env.codec->ToToken(c).first; };
  auto admin = token({{"user", "root"}, {"role", "admin"}, {"expire", std::to_string(now + 100)}});
  auto plainUser = token({{"user", "bob"}, {"role", "user"}, {"expire", std::to_string(now + 100)}});
  auto expiredNow = token({{"user", "root"}, {"role", "admin"}, {"expire", std::to_string(now)}});
  auto aheadOne = token({{"user", "root"}, {"role", "admin"}, {"expire", std::to_string(now + 1)}});
  auto badExpire = token({{"user", "root"}, {"role", "admin"}, {"expire", "soon"}});
  auto noRole = token({{"user", "root"}, {"expire", std::to_string(now + 100)}});
  auto foreign = cryptoutil::jwt::JWTEncDec("other").ToToken({{"user", "root"}, {"role", "admin"}, {"expire", "9999999999"}}).first;
  const std::pair<std::string, errors::Error> none{"", errors::Error::New("http: named cookie not present")};
  auto cookie = [](std::string t) { return std::pair<std::string, errors::Error>{t, {}}; };

  struct Case {
    const char* name;
    std::string handler, url;
    std::pair<std::string, errors::Error> cookie;
    bool pass;
    std::string msg;  // refusal message, or the user seen
  } cases[] = {
      {"root page", "web.static", "/", none, true, "ferrydock_anonymous"},
      {"static file", "web.static", "/static/app.js", none, true, "ferrydock_anonymous"},
      {"static prefix only", "web.static", "/staticx", none, true, "ferrydock_anonymous"},
      {"static with query", "web.static", "/static?x=1", none, true, "ferrydock_anonymous"},
      {"root with query", "web.static", "/?x=1", none, false, "http: named cookie not present"},
      {"index file", "web.static", "/index.html", none, false, "http: named cookie not present"},
      {"login", "singleuserhdr.SimpleUserHandlers.Login", "/v1/users/login", none, true, "ferrydock_anonymous"},
      {"health", "settings.SettingsSvc.Health", "/v1/settings/health", none, true, "ferrydock_anonymous"},
      {"no route", "", "/v1/nothing", none, false, "http: named cookie not present"},
      {"no route admin", "", "/v1/nothing", cookie(admin), true, "root"},
      {"isauthed admin", "x.IsAuthed", "/v1/users/isauthed", cookie(admin), true, "root"},
      {"empty cookie", "x.IsAuthed", "/v1/users/isauthed", cookie(""), false, "malformed token"},
      {"foreign secret", "x.IsAuthed", "/v1/users/isauthed", cookie(foreign), false, "signature is invalid"},
      {"no role claim", "x.IsAuthed", "/v1/users/isauthed", cookie(noRole), false, "claim (role) doesn't exist"},
      {"expire not a number", "x.IsAuthed", "/v1/users/isauthed", cookie(badExpire), false,
       "strconv.ParseInt: parsing \"soon\": invalid syntax"},
      {"expired this second", "x.IsAuthed", "/v1/users/isauthed", cookie(expiredNow), false, "token is expired"},
      {"expires next second", "x.IsAuthed", "/v1/users/isauthed", cookie(aheadOne), true, "root"},
      {"user role downloads", "fileshdr.FileHandlers.Download", "/v1/fs/files?fp=a", cookie(plainUser), true, "bob"},
      {"user role isauthed", "x.IsAuthed", "/v1/users/isauthed", cookie(plainUser), false, "not allowed"},
      {"user role logout", "x.Logout", "/v1/users/logout", cookie(plainUser), false, "not allowed"},
      {"user role create", "x.Create", "/v1/fs/files", cookie(plainUser), false, "not allowed"},
      {"user role no route", "", "/v1/nothing", cookie(plainUser), false, "not allowed"},
      {"user role public", "web.static", "/static/a.js", cookie(plainUser), true, "ferrydock_anonymous"},
  };
  for (const auto& c : cases) {
    auto d = env.h->decideAccess(c.handler, c.url, c.cookie, now);
    EXPECT_EQ(d.pass, c.pass) << c.name;
    if (c.pass) {
      EXPECT_EQ(d.values["user"], c.msg) << c.name;
      if (c.msg == "ferrydock_anonymous") {
        EXPECT_EQ(d.values.size(), 1u) << c.name << ": no role or expire";
      }
    } else {
      EXPECT_EQ(d.refusal.code, 401) << c.name;
      EXPECT_EQ(d.refusal.err.Message(), c.msg) << c.name;
    }
  }
  auto d = env.h->decideAccess("x.IsAuthed", "/v1/users/isauthed", cookie(admin), now);
  EXPECT_EQ(d.values, (Claims{{"user", "root"}, {"role", "admin"}, {"expire", std::to_string(now + 100)}}));

  // Auth off (or absent, which counts as off here): everything passes anonymously.
  for (bool absent : {false, true}) {
    if (absent) env.cfg->Erase("Users.EnableAuth");
    else env.cfg->SetBool("Users.EnableAuth", false);
    auto off = env.h->decideAccess("x.Create", "/v1/fs/files", cookie("bad.token.here"), now);
    EXPECT_TRUE(off.pass);
    EXPECT_EQ(off.values, (Claims{{"user", "ferrydock_anonymous"}}));
  }
}

TEST(Access, ExpireParsing) {
  Env env;
  auto tokenWith = [&](std::string expire) {
    return std::pair<std::string, errors::Error>{
        env.codec->ToToken({{"user", "root"}, {"role", "admin"}, {"expire", expire}}).first, {}};
  };
  struct Case {
    std::string expire;
    bool pass;
    std::string msg;
  } cases[] = {
      {"+2000", true, ""},
      {"2000", true, ""},
      {"-5", false, "token is expired"},
      {"9223372036854775807", true, ""},
      {"9223372036854775808", false, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775808", false, "token is expired"},
      {"", false, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", false, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"1e9", false, "strconv.ParseInt: parsing \"1e9\": invalid syntax"},
      {" 2000", false, "strconv.ParseInt: parsing \" 2000\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto d = env.h->decideAccess("x.IsAuthed", "/v1/users/isauthed", tokenWith(c.expire), 1000);
    EXPECT_EQ(d.pass, c.pass) << c.expire;
    if (!c.pass) {
      EXPECT_EQ(d.refusal.err.Message(), c.msg) << c.expire;
    }
  }
}

}  // namespace
