// State-changing requests from another origin (a page on another port of
// the same host, say) are refused with 403 before any handler runs; the
// browser's own same-origin requests, and clients that send neither Origin
// nor Sec-Fetch-Site, pass as before.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::ErrorOf;
using testsupport::Headers;
using testsupport::Response;
using testsupport::ServerOptions;
using testsupport::TestServer;

std::string loginBody(const std::string& pwd) {
  return boost::json::serialize(boost::json::object{{"user", "root"}, {"pwd", pwd}});
}

std::string mkdirBody(const std::string& path) {
  return boost::json::serialize(boost::json::object{{"path", path}});
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ServerOptions adminOpts() {
  ServerOptions o;
  o.env = {{"TOKENSECRET", "it-origin-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
  o.copy_public = true;
  return o;
}

class CrossOrigin : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
    self = "127.0.0.1:" + std::to_string(s.Port());
    Response r = s.Request("POST", "/v1/users/login", {{"Host", self}}, loginBody("rootpwd"));
    ASSERT_EQ(r.status, 200) << r.body;
    std::string c = r.Header("Set-Cookie");
    cookie = c.substr(0, c.find(';'));
  }
  // The headers of a request with the session cookie and `extra`; Host is
  // the server's own address unless `extra` names one.
  Headers with(const Headers& extra) const {
    Headers h{{"Cookie", cookie}};
    bool host = false;
    for (const auto& [k, v] : extra) host = host || k == "Host";
    if (!host) h.emplace_back("Host", self);
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  TestServer s;
  std::string self;    // host:port as a browser on this machine addresses the server
  std::string cookie;  // "tk=..."
};

// Mkdir stands for every state-changing route: a refused request must not
// have created its folder.
TEST_F(CrossOrigin, StateChangingRequestsAreJudgedByOriginAndFetchSite) {
  const std::string port = std::to_string(s.Port());
  const std::string other = std::to_string(s.Port() == 65535 ? 1 : s.Port() + 1);
  struct Case {
    const char* name;
    Headers headers;
    bool refused;
  } cases[] = {
      {"neither header (scripts, curl)", {}, false},
      {"same origin", {{"Origin", "http://" + self}}, false},
      {"same origin, scheme and host in capitals", {{"Origin", "HTTP://127.0.0.1:" + port}}, false},
      {"same origin with the browser's fetch metadata",
       {{"Origin", "http://" + self}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {"another port of the same host", {{"Origin", "http://127.0.0.1:" + other}}, true},
      {"another port, the browser saying same-site",
       {{"Origin", "http://127.0.0.1:" + other}, {"Sec-Fetch-Site", "same-site"}}, true},
      {"another host name for the same address", {{"Origin", "http://localhost:" + port}}, true},
      {"another scheme", {{"Origin", "https://" + self}}, true},
      {"the default port instead of the server's", {{"Origin", "http://127.0.0.1"}}, true},
      {"an opaque origin", {{"Origin", "null"}}, true},
      {"an origin that is no origin", {{"Origin", "http://" + self + "/path"}}, true},
      // The Host header alone is compared with default ports filled in and
      // host names in any case.
      {"default port written out", {{"Host", "Files.Example"}, {"Origin", "http://files.example:80"}}, false},
      {"default port left out", {{"Host", "files.example:80"}, {"Origin", "http://FILES.example"}}, false},
      {"host names differ", {{"Host", "files.example"}, {"Origin", "http://files.example.org"}}, true},
      {"IPv6 literal", {{"Host", "[::1]:" + port}, {"Origin", "http://[::1]:" + port}}, false},
      // No Origin: the browser's fetch metadata decides.
      {"fetch metadata: same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false},
      {"fetch metadata: none (typed by the user)", {{"Sec-Fetch-Site", "none"}}, false},
      {"fetch metadata: same-site", {{"Sec-Fetch-Site", "same-site"}}, true},
      {"fetch metadata: cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true},
      // Through a proxy: the origin is the one the browser addressed, told
      // by the forwarded host and scheme.
      {"proxy: forwarded host and scheme",
       {{"X-Forwarded-Host", "files.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "https://files.example"}},
       false},
      {"proxy: default port written out",
       {{"X-Forwarded-Host", "files.example"}, {"X-Forwarded-Proto", "https"},
        {"Origin", "https://files.example:443"}},
       false},
      {"proxy: a port of its own",
       {{"X-Forwarded-Host", "files.example:8443"}, {"X-Forwarded-Proto", "https"},
        {"Origin", "https://files.example:8443"}},
       false},
      {"proxy: the first of several hops",
       {{"X-Forwarded-Host", "files.example, inner.lan"}, {"X-Forwarded-Proto", "https, http"},
        {"Origin", "https://files.example"}},
       false},
      {"proxy: forwarded host, plain http",
       {{"X-Forwarded-Host", "files.example"}, {"Origin", "http://files.example"}}, false},
      {"proxy: the scheme differs",
       {{"X-Forwarded-Host", "files.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "http://files.example"}},
       true},
      {"proxy: another port of the proxy's host",
       {{"X-Forwarded-Host", "files.example"}, {"X-Forwarded-Proto", "https"},
        {"Origin", "https://files.example:8443"}},
       true},
      {"proxy: the origin names the server behind the proxy",
       {{"X-Forwarded-Host", "files.example"}, {"X-Forwarded-Proto", "https"}, {"Origin", "http://" + self}},
       true},
      {"proxy: no Origin, cross-site fetch metadata",
       {{"X-Forwarded-Host", "files.example"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "case" + std::to_string(n++);
    Response r = s.Request("POST", "/v1/fs/dirs", with(c.headers), mkdirBody(dir));
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(ErrorOf(r), "cross-origin request refused");
      EXPECT_FALSE(isDir(s.Root() + "/files/" + dir));
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(isDir(s.Root() + "/files/" + dir));
    }
  }
}

TEST_F(CrossOrigin, EveryRouteIsCoveredAndSafeMethodsPass) {
  const std::string foreign = "http://127.0.0.1:" + std::to_string(s.Port() == 65535 ? 1 : s.Port() + 1);
  s.Request("POST", "/v1/fs/dirs", with({}), mkdirBody("keep"));
  ASSERT_TRUE(isDir(s.Root() + "/files/keep"));
  struct Case {
    std::string method, target, body;
    bool refused;
  } cases[] = {
      {"DELETE", "/v1/fs/files?fp=keep", "", true},
      {"PATCH", "/v1/fs/files/move", R"({"oldPath":"keep","newPath":"moved"})", true},
      {"PATCH", "/v1/users/pwd", R"({"oldPwd":"rootpwd","newPwd":"taken"})", true},
      {"POST", "/v1/users/logout", "", true},
      {"POST", "/v1/fs/files", R"({"path":"up.bin","fileSize":3})", true},
      {"PUT", "/v1/fs/dirs", "", true},        // no such route: still refused first
      {"POST", "/v1/nothing", "", true},
      {"GET", "/v1/fs/dirs?dp=/", "", false},  // reads are not judged
      {"HEAD", "/", "", false},
      {"OPTIONS", "/v1/settings/health", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response r = s.Request(c.method, c.target, with({{"Origin", foreign}}), c.body);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(ErrorOf(r), "cross-origin request refused");
      EXPECT_FALSE(r.Has("Set-Cookie"));
    } else {
      EXPECT_EQ(r.status, 200) << r.body;
    }
  }
  EXPECT_TRUE(isDir(s.Root() + "/files/keep")) << "nothing refused was carried out";
  EXPECT_FALSE(isDir(s.Root() + "/files/moved"));

  // Login is refused too, before the password is looked at, and sets no
  // cookie; the same request from the server's own origin signs in.
  Response refused = s.Request("POST", "/v1/users/login", {{"Host", self}, {"Origin", foreign}}, loginBody("rootpwd"));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(ErrorOf(refused), "cross-origin request refused");
  EXPECT_FALSE(refused.Has("Set-Cookie"));
  Response own = s.Request("POST", "/v1/users/login", {{"Host", self}, {"Origin", "http://" + self}}, loginBody("rootpwd"));
  EXPECT_EQ(own.status, 200) << own.body;
  EXPECT_TRUE(own.Has("Set-Cookie"));

  // The old password still works: the refused change did not happen.
  EXPECT_EQ(s.Request("POST", "/v1/users/login", {{"Host", self}}, loginBody("rootpwd")).status, 200);
  // A refusal is logged like any error reply.
  EXPECT_TRUE(s.WaitForStdout("Error #01: cross-origin request refused\n")) << s.Stdout();
}

TEST(CrossOriginAuthOff, StillRefused) {
  TestServer s;
  ServerOptions o = adminOpts();
  o.config = R"({"users":{"enableAuth":false}})";
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  const std::string self = "127.0.0.1:" + std::to_string(s.Port());
  Response r = s.Request("POST", "/v1/fs/dirs", {{"Host", self}, {"Origin", "http://localhost:1"}}, mkdirBody("x"));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_FALSE(isDir(s.Root() + "/files/x"));
  EXPECT_EQ(s.Request("POST", "/v1/fs/dirs", {{"Host", self}}, mkdirBody("y")).status, 200);
}

}  // namespace
