// Accounts, login and access control against the real server binary.
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/cryptoutil/jwt/jwt.h"
#include "tests/support/error_assert.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::ErrorOf;
using testsupport::Response;
using testsupport::ServerOptions;
using testsupport::TestServer;

const std::string kSecret = "it-users-secret";

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string loginBody(const std::string& user, const std::string& pwd) {
  return boost::json::serialize(boost::json::object{{"user", user}, {"pwd", pwd}});
}

std::string setPwdBody(const std::string& oldPwd, const std::string& newPwd) {
  return boost::json::serialize(boost::json::object{{"oldPwd", oldPwd}, {"newPwd", newPwd}});
}

// The token of a login reply's cookie, "" when there is none.
std::string tokenOf(const Response& r) {
  std::string c = r.Header("Set-Cookie");
  if (c.rfind("tk=", 0) != 0) return "";
  return c.substr(3, c.find(';') - 3);
}

testsupport::Headers withToken(const std::string& token) { return {{"Cookie", "tk=" + token}}; }

std::string mint(const std::string& user, const std::string& role, int64_t expire, const std::string& secret = kSecret) {
  cryptoutil::jwt::JWTEncDec codec(secret);
  return codec.ToToken({{"user", user}, {"role", role}, {"expire", std::to_string(expire)}}).first;
}

ServerOptions adminOpts(std::vector<std::pair<std::string, std::string>> extraEnv = {}) {
  ServerOptions o;
  o.env = {{"TOKENSECRET", kSecret}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
  for (auto& e : extraEnv) o.env.push_back(e);
  o.copy_public = true;
  return o;
}

// ---- first start -------------------------------------------------------

TEST(FirstStart, NameAndPasswordFromTheEnvironment) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  EXPECT_TRUE(s.WaitForStdout("user (root) is created\n"));
  std::string out = s.Stdout();
  EXPECT_EQ(out.find("Please input admin name"), std::string::npos);
  EXPECT_EQ(out.find("password is generated"), std::string::npos);
  EXPECT_EQ(out.find("warning: TOKENSECRET"), std::string::npos) << "a configured secret is used silently";
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd")).status, 200);

  // Second start, with other values in the environment: nothing of the
  // set-up is printed and the first account stays.
  s.Stop();
  size_t before = s.Stdout().size();
  ServerOptions again = adminOpts();
  again.env = {{"TOKENSECRET", kSecret}, {"DEFAULTADMIN", "other"}};
  ASSERT_TRUE(s.Start(again)) << s.LastError();
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd")).status, 200);
  Response unknown = s.Request("POST", "/v1/users/login", {}, loginBody("other", "x"));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(ErrorOf(unknown), "invalid user config");
  std::string second = s.Stdout().substr(before);
  EXPECT_EQ(second.find("is created"), std::string::npos) << second;
  EXPECT_EQ(second.find("password is generated"), std::string::npos) << second;
  EXPECT_EQ(second.find("Please input"), std::string::npos) << second;
}

TEST(FirstStart, GeneratedPasswordIsPrintedAndWorks) {
  TestServer s;
  ServerOptions o;
  o.env = {{"DEFAULTADMIN", "root"}};  // no secret either: one is generated
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  ASSERT_TRUE(s.WaitForStdout("user (root) is created\n"));
  std::string out = s.Stdout();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m,
                                std::regex("^warning: TOKENSECRET is not given, using generated token\n"
                                           "password is generated: ([0-9a-hjkmnp-tv-z]{5}(?:-[0-9a-hjkmnp-tv-z]{5}){3}), please update it after login\n"
                                           "user \\(root\\) is created\n")))
      << out;
  EXPECT_EQ(out.find("Please input"), std::string::npos);
  Response ok = s.Request("POST", "/v1/users/login", {}, loginBody("root", m[1]));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The generated secret signs and checks the server's own tokens.
  EXPECT_EQ(s.Request("GET", "/v1/users/isauthed", withToken(tokenOf(ok))).status, 200);
  EXPECT_EQ(ErrorOf(s.Request("GET", "/v1/users/isauthed", withToken(mint("root", "admin", nowUnix() + 100)))),
            "signature is invalid");
}

TEST(FirstStart, NameReadFromStandardInput) {
  TestServer s;
  ServerOptions o;
  o.env = {{"TOKENSECRET", kSecret}, {"DEFAULTADMINPWD", "pw"}};
  o.stdin_data = "  boss trailing words\n";
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  ASSERT_TRUE(s.WaitForStdout("user (boss) is created\n"));
  EXPECT_EQ(s.Stdout().rfind("Please input admin name: user (boss) is created\n", 0), 0u) << s.Stdout();
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("boss", "pw")).status, 200);
}

TEST(FirstStart, NoNameAnywhereStopsStartUpAndWritesNothing) {
  TestServer s;
  ServerOptions o;
  o.env = {{"TOKENSECRET", kSecret}};
  o.close_stdin = true;
  o.wait_ready = false;
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  auto status = s.WaitExit(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(s.Stderr(), "user name can not be empty\n");
  EXPECT_EQ(s.Stdout().find("is created"), std::string::npos) << s.Stdout();

  // The accounts are still not set up: the next start runs the set-up.
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  EXPECT_TRUE(s.WaitForStdout("user (root) is created\n")) << s.Stdout();
}

TEST(FirstStart, OverlongPasswordIsRefused) {
  TestServer s;
  ServerOptions o = adminOpts();
  o.env = {{"TOKENSECRET", kSecret}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", std::string(73, 'p')}};
  o.wait_ready = false;
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  auto status = s.WaitExit(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_EQ(s.Stderr(), "password can not be longer than 72 bytes\n");
}

// ---- endpoints ---------------------------------------------------------

class Accounts : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.Start(adminOpts())) << s.LastError(); }
  std::string login(const std::string& pwd = "rootpwd") {
    Response r = s.Request("POST", "/v1/users/login", {}, loginBody("root", pwd));
    EXPECT_EQ(r.status, 200) << r.body;
    return tokenOf(r);
  }
  TestServer s;
};

TEST_F(Accounts, LoginSetsTheSessionCookie) {
  int64_t before = nowUnix();
  Response r = s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd"));
  int64_t after = nowUnix();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  ASSERT_EQ(r.Count("Set-Cookie"), 1u);
  std::string token = tokenOf(r);
  EXPECT_EQ(r.Header("Set-Cookie"), "tk=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");

  cryptoutil::jwt::JWTEncDec codec(kSecret);
  auto [claims, err] = codec.FromToken(token, {{"user", ""}, {"role", ""}, {"expire", ""}});
  ASSERT_OK(err);
  EXPECT_EQ(claims["user"], "root");
  EXPECT_EQ(claims["role"], "admin");
  int64_t expire = std::stoll(claims["expire"]);
  EXPECT_GE(expire, before + 604800);
  EXPECT_LE(expire, after + 604800);
  EXPECT_EQ(token.substr(0, 49), std::string(cryptoutil::jwt::kHeaderSegment) + ".");

  Response authed = s.Request("GET", "/v1/users/isauthed", withToken(token));
  EXPECT_EQ(authed.status, 200);
  EXPECT_EQ(authed.body, R"({"msg":"OK"})");
}

TEST_F(Accounts, FailedLoginsSetNoCookie) {
  struct Case {
    const char* name;
    std::string body;
    std::string msg;  // "" when any text will do
  } cases[] = {
      {"wrong password", loginBody("root", "nope"), ""},
      {"unknown user", loginBody("ghost", "rootpwd"), "invalid user config"},
      {"empty body", "", "EOF"},
      {"null body", "null", ""},
      {"not json", "{user", ""},
      {"overlong password", loginBody("root", std::string(100, 'r')), ""},
  };
  for (const auto& c : cases) {
    Response r = s.Request("POST", "/v1/users/login", {}, c.body);
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_FALSE(r.Has("Set-Cookie")) << c.name;
    std::string msg = ErrorOf(r);
    EXPECT_EQ(msg.rfind("<no error member", 0), std::string::npos) << c.name << ": " << r.body;
    if (!c.msg.empty()) {
      EXPECT_EQ(msg, c.msg) << c.name;
    }
  }
  // Member names match without regard to case.
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, R"({"USER":"root","Pwd":"rootpwd"})").status, 200);
}

TEST_F(Accounts, LogoutEmptiesTheCookie) {
  std::string token = login();
  Response r = s.Request("POST", "/v1/users/logout", withToken(token));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_EQ(r.Header("Set-Cookie"), "tk=; Path=/; HttpOnly; SameSite=Lax");
  // The browser then sends the empty cookie.
  Response after = s.Request("GET", "/v1/users/isauthed", {{"Cookie", "tk="}});
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(ErrorOf(after), "malformed token");
  // Nothing changed on the server: the old token still works until it expires.
  EXPECT_EQ(s.Request("GET", "/v1/users/isauthed", withToken(token)).status, 200);
}

TEST_F(Accounts, ChangingThePassword) {
  std::string token = login();
  auto patch = [&](const std::string& body, const testsupport::Headers& h) {
    return s.Request("PATCH", "/v1/users/pwd", h, body);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string msg;
  } cases[] = {
      {"equal", setPwdBody("rootpwd", "rootpwd"), 400, "password is not updated"},
      {"both empty", "{}", 400, "password is not updated"},
      {"empty body", "", 400, "EOF"},
      {"overlong new", setPwdBody("rootpwd", std::string(73, 'n')), 400, "password can not be longer than 72 bytes"},
      {"wrong old", setPwdBody("wrong", "newpwd"), 401, "invalid user name or password"},
  };
  for (const auto& c : cases) {
    Response r = patch(c.body, withToken(token));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(ErrorOf(r), c.msg) << c.name;
  }
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd")).status, 200)
      << "refused changes leave the password";

  Response ok = patch(setPwdBody("rootpwd", "newpwd"), withToken(token));
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"msg":"OK"})");
  EXPECT_FALSE(ok.Has("Set-Cookie")) << "the caller's cookie is left as it is";
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd")).status, 500);
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "newpwd")).status, 200);

  // A valid token of a user without an account.
  Response ghost = patch(setPwdBody("a", "b"), withToken(mint("ghost", "admin", nowUnix() + 100)));
  EXPECT_EQ(ghost.status, 500);
  EXPECT_EQ(ErrorOf(ghost), "invalid user config");

  // The change survives a restart.
  ASSERT_TRUE(s.Restart()) << s.LastError();
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody("root", "newpwd")).status, 200);
}

// ---- access control ----------------------------------------------------

TEST_F(Accounts, AccessControlTable) {
  const std::string admin = login();
  const std::string none;
  const int64_t now = nowUnix();
  const std::string plainUser = mint("bob", "user", now + 100);
  const std::string foreign = mint("root", "admin", now + 100, "someone else's secret");
  const std::string expired = mint("root", "admin", now - 1);
  cryptoutil::jwt::JWTEncDec codec(kSecret);
  const std::string textExpire = codec.ToToken({{"user", "root"}, {"role", "admin"}, {"expire", "later"}}).first;
  const std::string noRole = codec.ToToken({{"user", "root"}, {"expire", std::to_string(now + 100)}}).first;
  std::string tampered = admin;
  tampered[60] = tampered[60] == 'A' ? 'B' : 'A';

  struct Case {
    std::string method, target, token;
    int status;     // 0: anything but 401
    std::string msg;  // for 401
  } cases[] = {
      {"GET", "/", none, 200, ""},
      {"GET", "/static/css/app.css", none, 200, ""},
      {"GET", "/staticx", none, 0, ""},
      {"GET", "/?x=1", none, 401, "http: named cookie not present"},
      // The URL is compared as the request wrote it: a bare "?" and the
      // absolute form are not the public root.
      {"GET", "/?", none, 401, "http: named cookie not present"},
      {"GET", "http://127.0.0.1/", none, 401, "http: named cookie not present"},
      {"GET", "http://127.0.0.1/static/css/app.css", none, 401, "http: named cookie not present"},
      {"GET", "/static?", none, 0, ""},
      {"GET", "/index.html", none, 401, "http: named cookie not present"},
      {"OPTIONS", "/v1/settings/health", none, 200, ""},
      {"POST", "/v1/users/login", none, 500, ""},  // reaches the handler: empty body
      {"GET", "/v1/users/login", none, 401, "http: named cookie not present"},
      {"GET", "/v1/nothing", none, 401, "http: named cookie not present"},
      {"GET", "/v1/nothing", admin, 404, ""},
      {"GET", "/v1/users/isauthed", none, 401, "http: named cookie not present"},
      {"GET", "/v1/users/isauthed", admin, 200, ""},
      {"GET", "/v1/users/isauthed", tampered, 401, "signature is invalid"},
      {"GET", "/v1/users/isauthed", foreign, 401, "signature is invalid"},
      {"GET", "/v1/users/isauthed", "not-a-token", 401, "malformed token"},
      {"GET", "/v1/users/isauthed", expired, 401, "token is expired"},
      {"GET", "/v1/users/isauthed", textExpire, 401, "strconv.ParseInt: parsing \"later\": invalid syntax"},
      {"GET", "/v1/users/isauthed", noRole, 401, "claim (role) doesn't exist"},
      {"GET", "/v1/users/isauthed", plainUser, 401, "not allowed"},
      {"POST", "/v1/users/logout", plainUser, 401, "not allowed"},
      {"PATCH", "/v1/users/pwd", plainUser, 401, "not allowed"},
      {"POST", "/v1/fs/files", plainUser, 401, "not allowed"},
      {"GET", "/v1/fs/uploadings", plainUser, 401, "not allowed"},
      {"GET", "/v1/nothing", plainUser, 401, "not allowed"},
      {"OPTIONS", "/v1/settings/health", plainUser, 200, ""},
      {"GET", "/v1/fs/uploadings", admin, 0, ""},
  };
  for (const auto& c : cases) {
    testsupport::Headers h;
    if (!c.token.empty()) h = withToken(c.token);
    Response r = s.Request(c.method, c.target, h);
    std::string what = c.method + " " + c.target + (c.token.empty() ? "" : " with a token");
    if (c.status == 0) {
      EXPECT_NE(r.status, 401) << what << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, c.status) << what << ": " << r.body;
    }
    if (c.status == 401) {
      EXPECT_EQ(ErrorOf(r), c.msg) << what;
    }
  }
  Response notFound = s.Request("GET", "/v1/nothing", withToken(admin));
  EXPECT_EQ(notFound.body, "404 page not found");
}

TEST_F(Accounts, ExpiryIsCheckedToTheSecond) {
  // Start right after a second boundary so that "one second ahead" is still
  // ahead when the request is checked.
  for (int i = 0; i < 200; ++i) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch()).count() % 1000;
    if (ms < 300) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  int64_t now = nowUnix();
  Response ahead = s.Request("GET", "/v1/users/isauthed", withToken(mint("root", "admin", now + 1)));
  Response atNow = s.Request("GET", "/v1/users/isauthed", withToken(mint("root", "admin", now)));
  EXPECT_EQ(ahead.status, 200) << ahead.body;
  EXPECT_EQ(atNow.status, 401);
  EXPECT_EQ(ErrorOf(atNow), "token is expired");
}

TEST_F(Accounts, PlainUserRoleReachesDownloadOnly) {
  const std::string admin = login();
  const std::string plainUser = mint("bob", "user", nowUnix() + 100);
  Response probe = s.Request("GET", "/v1/fs/files?fp=missing", withToken(admin));
  ASSERT_FALSE(probe.status == 404 && probe.body == "404 page not found") << "the download route is not registered";
  Response r = s.Request("GET", "/v1/fs/files?fp=missing", withToken(plainUser));
  EXPECT_NE(r.status, 401) << r.body;
  EXPECT_EQ(r.status, probe.status) << "a user token reaches the same handler as an admin token";
}

TEST(AccessOff, EveryRequestPassesAnonymously) {
  TestServer s;
  ServerOptions o = adminOpts();
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  s.Stop();
  o.config = R"({"users":{"enableAuth":false}})";
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  EXPECT_EQ(s.Request("GET", "/v1/users/isauthed").status, 200);
  EXPECT_EQ(s.Request("GET", "/v1/users/isauthed", {{"Cookie", "tk=bad.token.here"}}).status, 200);
  EXPECT_EQ(s.Request("GET", "/index.html").status, 301) << "reaches the client-file handler";
  Response missing = s.Request("GET", "/v1/nothing");
  EXPECT_EQ(missing.status, 404);
}

TEST(CookieFlags, FromTheConfiguration) {
  TestServer s;
  ServerOptions o = adminOpts();
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  s.Stop();
  o.config = R"({"users":{"cookieTTL":60,"cookieSecure":true,"cookieHttpOnly":false}})";
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  Response r = s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Set-Cookie"), "tk=" + tokenOf(r) + "; Path=/; Max-Age=60; Secure; SameSite=Lax");
  Response out = s.Request("POST", "/v1/users/logout", withToken(tokenOf(r)));
  EXPECT_EQ(out.Header("Set-Cookie"), "tk=; Path=/; Secure; SameSite=Lax");
}

// ---- concurrency -------------------------------------------------------

TEST_F(Accounts, SlowLoginsDoNotHoldUpOtherRequests) {
  std::atomic<int> running{0}, done{0}, failed{0};
  std::vector<std::thread> logins;
  for (int i = 0; i < 8; ++i) {
    logins.emplace_back([&] {
      ++running;
      for (int k = 0; k < 3; ++k) {
        if (s.Request("POST", "/v1/users/login", {}, loginBody("root", "rootpwd")).status != 200) ++failed;
      }
      ++done;
    });
  }
  while (running.load() < 8) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::vector<double> probeMs;
  int probesWhileBusy = 0;
  for (int i = 0; i < 5 && done.load() < 8; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    Response h = s.Request("OPTIONS", "/v1/settings/health");
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(h.status, 200);
    if (done.load() < 8) {
      ++probesWhileBusy;
      probeMs.push_back(ms);
    }
  }
  for (auto& t : logins) t.join();
  EXPECT_EQ(failed.load(), 0);
  ASSERT_GT(probesWhileBusy, 0) << "the logins ended before any probe";
  for (double ms : probeMs) EXPECT_LT(ms, 200.0) << "health probe while logins run";
}

}  // namespace
