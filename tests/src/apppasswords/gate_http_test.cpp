// The Gate end to end over HTTP, inside the test process: the real account
// routes and access control, the app-password routes, and a prefix route
// that stands where the standard clients' routes (/dav/) go and answers
// with the grant the Gate gave.
#include <atomic>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/apppasswords/handlers.h"
#include "src/handlers/util/util.h"
#include "src/web/engine.h"
#include "tests/src/apppasswords/gate_env.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"
#include "tests/support/json_reply.h"

namespace {

using namespace gatetest;
using testsupport::ErrorOf;
using testsupport::Headers;
using testsupport::JsonOf;
using testsupport::Response;

class ReleaseMode : public ::testing::Environment {
 public:
  void SetUp() override { web::SetMode(web::Mode::Release); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ReleaseMode);

// The routes as the server registers them, the probe without access
// control (as a route public by name has none).
struct Site {
  GateEnv env;
  std::shared_ptr<web::Engine> engine = std::make_shared<web::Engine>();
  std::unique_ptr<testsupport::InProcServer> server;

  template <class T>
  static web::NamedHandler bound(std::shared_ptr<T> obj, void (T::*m)(web::Context&), std::string name) {
    return testsupport::H(std::move(name), [obj, m](web::Context& c) { ((*obj).*m)(c); });
  }

  Site() {
    auto v1 = engine->Group("/v1");
    v1.Use(testsupport::H("singleuserhdr.SimpleUserHandlers.Auth", env.users->Auth()));
    using singleuserhdr::SimpleUserHandlers;
    v1.POST("/users/login", bound(env.users, &SimpleUserHandlers::Login, "singleuserhdr.SimpleUserHandlers.Login"));
    v1.PATCH("/users/pwd", bound(env.users, &SimpleUserHandlers::SetPwd, "singleuserhdr.SimpleUserHandlers.SetPwd"));
    auto app = std::make_shared<apppasswords::AppPasswordHandlers>(env.store, env.gate);
    using apppasswords::AppPasswordHandlers;
    v1.POST("/apppasswords", bound(app, &AppPasswordHandlers::Create, "apppasswords.AppPasswordHandlers.Create"));
    v1.GET("/apppasswords", bound(app, &AppPasswordHandlers::List, "apppasswords.AppPasswordHandlers.List"));
    v1.DELETE("/apppasswords", bound(app, &AppPasswordHandlers::Revoke, "apppasswords.AppPasswordHandlers.Revoke"));
    auto gate = env.gate;
    engine->HandlePrefix("*", "/probe/", testsupport::H("probe.Probe.Serve", [gate](web::Context& c) {
                           std::optional<apppasswords::Grant> g = gate->Check(c);
                           if (!g) return;
                           c.JSON(200, boost::json::object{{"readOnly", g->read_only},
                                                           {"folder", g->folder},
                                                           {"user", g->user},
                                                           {"appId", g->app_id}});
                         }));
    env.cfg->SetBool("Users.CookieSecure", false);
    env.cfg->SetBool("Users.CookieHttpOnly", true);
    server = std::make_unique<testsupport::InProcServer>(engine);
  }
  int port() const { return server->Port(); }

  Response req(const std::string& method, const std::string& target, Headers h = {}, const std::string& body = "") {
    return testsupport::Request(port(), method, target, h, body);
  }
  // Signs in as the administrator; returns the Cookie header's value.
  std::string signIn(const std::string& pwd = kPwd) {
    Response r = req("POST", "/v1/users/login", {}, R"({"user":"root","pwd":")" + pwd + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c = r.Header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }
  Response probe(const std::string& authorization, const std::string& from = "192.0.2.1",
                 const std::string& cookie = "", const std::string& method = "PROPFIND") {
    Headers h{{"X-Forwarded-For", from}};
    if (!authorization.empty()) h.emplace_back("Authorization", authorization);
    if (!cookie.empty()) h.emplace_back("Cookie", cookie);
    return req(method, "/probe/some/file.txt", h);
  }
};

void expectChallenged(const Response& r, const std::string& error) {
  EXPECT_EQ(r.status, 401) << r.body;
  EXPECT_EQ(r.Count("WWW-Authenticate"), 1u);
  EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"ferrydock\"");
  EXPECT_EQ(ErrorOf(r), error);
  EXPECT_FALSE(r.Has("Retry-After"));
}

TEST(GateHttp, AppPasswordLifecycleThroughTheRoutes) {
  Site s;
  ASSERT_NE(s.port(), 0);
  const std::string cookie = s.signIn();

  // The routes are the administrator's: without the session, the API's
  // refusal (no Basic challenge: a browser must not prompt for them).
  Response anon = s.req("GET", "/v1/apppasswords");
  EXPECT_EQ(anon.status, 401);
  EXPECT_FALSE(anon.Has("WWW-Authenticate"));
  EXPECT_EQ(s.req("POST", "/v1/apppasswords", {{"Authorization", basic(kAdmin, kPwd)}}, R"({"name":"x"})").status,
            401)
      << "Basic credentials are for the standard clients' routes only";

  Response made = s.req("POST", "/v1/apppasswords", {{"Cookie", cookie}},
                        R"({"name":"phone","readOnly":true,"folder":"Photos/"})");
  ASSERT_EQ(made.status, 200) << made.body;
  auto m = JsonOf(made).as_object();
  const std::string id(m.at("id").as_string()), secret(m.at("secret").as_string());
  EXPECT_EQ(m.at("folder").as_string(), "/Photos");
  EXPECT_TRUE(m.at("readOnly").as_bool());
  EXPECT_EQ(m.at("lastUsed").as_int64(), 0);

  Response p = s.probe(basic(kAdmin, secret));
  ASSERT_EQ(p.status, 200) << p.body;
  auto g = JsonOf(p).as_object();
  EXPECT_TRUE(g.at("readOnly").as_bool());
  EXPECT_EQ(g.at("folder").as_string(), "/Photos");
  EXPECT_EQ(g.at("appId").as_string(), id);

  Response list = s.req("GET", "/v1/apppasswords", {{"Cookie", cookie}});
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find(secret), std::string::npos);
  EXPECT_EQ(list.body.find(apppasswords::SecretDigest(secret)), std::string::npos);
  auto items = JsonOf(list).as_object().at("appPasswords").as_array();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].as_object().at("name").as_string(), "phone");
  EXPECT_GT(items[0].as_object().at("lastUsed").as_int64(), 0);

  struct Bad {
    std::string body;
    int code;
  } bad[] = {{R"({"name":""})", 400}, {R"({"readOnly":"yes","name":"x"})", 400}, {"not json", 400},
             {R"({"name":")" + std::string(65, 'n') + R"("})", 400}};
  for (const Bad& b : bad) {
    Response r = s.req("POST", "/v1/apppasswords", {{"Cookie", cookie}}, b.body);
    EXPECT_EQ(r.status, b.code) << b.body;
    EXPECT_NE(ErrorOf(r).rfind("<no error member", 0), 0u) << r.body;
  }

  Response gone = s.req("DELETE", "/v1/apppasswords?id=" + id, {{"Cookie", cookie}});
  EXPECT_EQ(gone.status, 200) << gone.body;
  // Refused with the very next request, though it was just verified.
  expectChallenged(s.probe(basic(kAdmin, secret)), singleuserhdr::ErrInvalidUser.Message());
  Response again = s.req("DELETE", "/v1/apppasswords?id=" + id, {{"Cookie", cookie}});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(ErrorOf(again), apppasswords::ErrNotFound.Message());
  EXPECT_EQ(JsonOf(s.req("GET", "/v1/apppasswords", {{"Cookie", cookie}})).as_object().at("appPasswords").as_array().size(),
            0u);
}

TEST(GateHttp, ChallengesAndTheSessionCookie) {
  Site s;
  ASSERT_NE(s.port(), 0);
  expectChallenged(s.probe(""), apppasswords::ErrNoCredentials.Message());
  expectChallenged(s.probe(basic(kAdmin, "wrong")), singleuserhdr::ErrInvalidUser.Message());
  expectChallenged(s.probe("Digest username=\"root\""), apppasswords::ErrBadBasic.Message());
  // HEAD gets the status and the header without a body.
  Response head = s.probe("", "192.0.2.1", "", "HEAD");
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(head.Header("WWW-Authenticate"), "Basic realm=\"ferrydock\"");
  // The browser client's own requests: refused alike, but with no
  // challenge, for which the browser would prompt over the page.
  Response page = s.req("PATCH", "/probe/some/file.txt", {{"X-Requested-With", "XMLHttpRequest"}});
  EXPECT_EQ(page.status, 401) << page.body;
  EXPECT_FALSE(page.Has("WWW-Authenticate"));
  EXPECT_EQ(ErrorOf(page), apppasswords::ErrNoCredentials.Message());

  EXPECT_EQ(s.probe(basic(kAdmin, kPwd)).status, 200);
  const std::string cookie = s.signIn();
  Response viaCookie = s.probe("", "192.0.2.1", cookie);
  ASSERT_EQ(viaCookie.status, 200) << viaCookie.body;
  EXPECT_EQ(JsonOf(viaCookie).as_object().at("user").as_string(), kAdmin);
}

TEST(GateHttp, GuessingIsSlowedNeitherTheSessionNorTheSignIn) {
  Site s;
  ASSERT_NE(s.port(), 0);
  const std::string cookie = s.signIn();
  const std::string guesser = "203.0.113.7";
  Response r;
  for (int i = 0; i < 20; ++i) {
    r = s.probe(basic(kAdmin, "guess" + std::to_string(i)), guesser);
    if (r.status != 401) break;
  }
  ASSERT_EQ(r.status, 429) << r.body;
  EXPECT_EQ(ErrorOf(r), singleuserhdr::ErrTooManyLogins.Message());
  const std::string ra = r.Header("Retry-After");
  ASSERT_FALSE(ra.empty());
  EXPECT_EQ(ra.find_first_not_of("0123456789"), std::string::npos) << ra;
  EXPECT_GE(std::stoi(ra), 1);
  EXPECT_FALSE(r.Has("WWW-Authenticate"));

  // From the same address the session still gets in, and so does a new
  // sign-in at the login page, which counts its own failures.
  Response viaCookie = s.probe("", guesser, cookie);
  EXPECT_EQ(viaCookie.status, 200) << viaCookie.body;
  Response login = s.req("POST", "/v1/users/login", {{"X-Forwarded-For", guesser}},
                         R"({"user":"root","pwd":")" + kPwd + R"("})");
  EXPECT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(s.probe("", guesser, login.Header("Set-Cookie").substr(0, login.Header("Set-Cookie").find(';'))).status,
            200);
  // Another address is not held up.
  EXPECT_EQ(s.probe(basic(kAdmin, kPwd), "203.0.113.8").status, 200);
}

TEST(GateHttp, PasswordChangeStopsTheOldPasswordAtOnce) {
  Site s;
  ASSERT_NE(s.port(), 0);
  // Verified and so remembered.
  ASSERT_EQ(s.probe(basic(kAdmin, kPwd)).status, 200);
  ASSERT_EQ(s.probe(basic(kAdmin, kPwd)).status, 200);
  const std::string cookie = s.signIn();
  Response changed = s.req("PATCH", "/v1/users/pwd", {{"Cookie", cookie}},
                           R"({"oldPwd":")" + kPwd + R"(","newPwd":"brand new"})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  expectChallenged(s.probe(basic(kAdmin, kPwd)), singleuserhdr::ErrInvalidUser.Message());
  EXPECT_EQ(s.probe(basic(kAdmin, "brand new")).status, 200);
}

// A sync tool opens several connections at once with the right password,
// before anything is remembered: all get in, none is slowed down.
TEST(GateHttp, ParallelRequestsWithTheRightPasswordAllGetIn) {
  Site s;
  ASSERT_NE(s.port(), 0);
  auto [app, err] = s.env.store->Create("sync", false, "", 1);
  ASSERT_OK(err);
  std::atomic<int> ok{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      testsupport::Connection conn(s.port());
      for (int i = 0; i < 25; ++i) {
        const std::string auth = (t + i) % 2 == 0 ? basic(kAdmin, kPwd) : basic(kAdmin, app.secret);
        Response r = conn.Request("GET", "/probe/f", {{"Authorization", auth}, {"X-Forwarded-For", "192.0.2.50"}});
        (r.status == 200 ? ok : other)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 200);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(s.env.gate->CachedCount(), 2u);
}

}  // namespace
