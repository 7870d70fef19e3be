// The session cookie's Path behind a proxy: the sub-path it names in
// X-Forwarded-Prefix (so the session reaches no other application of the
// host), "/" without one, the same on sign-out; and always a path that the
// server's own redirects, which put the same prefix in front, lie under.
#include <string>

#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace {

using testsupport::Headers;
using testsupport::ServerOptions;
using testsupport::TestServer;

std::string pathOf(const std::string& setCookie) {
  size_t at = setCookie.find("; Path=");
  if (at == std::string::npos) return "(none)";
  size_t end = setCookie.find(';', at + 7);
  return setCookie.substr(at + 7, end == std::string::npos ? std::string::npos : end - at - 7);
}

// RFC 6265's path-match: whether a cookie of `path` goes with `target`.
bool pathMatch(const std::string& path, const std::string& target) {
  if (target.rfind(path, 0) != 0) return false;
  return target.size() == path.size() || path.back() == '/' || target[path.size()] == '/';
}

struct Case {
  const char* prefix;  // nullptr: no header
  const char* path;
};

TEST(CookiePath, FollowsTheForwardedPrefix) {
  TestServer s;
  ServerOptions o;
  o.env = {{"TOKENSECRET", "cookie-path-secret"}, {"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "cookie-pwd"}};
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  const Case cases[] = {
      {nullptr, "/"},          {"/files", "/files"},   {"/files/", "/files"},   {"/a//b/../c", "/a/c"},
      {"/", "/"},              {"files", "/"},         {"/x; Domain=evil", "/xDomainevil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix ? c.prefix : "(no header)");
    Headers h;
    if (c.prefix) h.emplace_back("X-Forwarded-Prefix", c.prefix);
    auto in = s.Request("POST", "/v1/users/login", h, R"({"user":"admin","pwd":"cookie-pwd"})");
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string cookie = in.Header("Set-Cookie");
    EXPECT_EQ(pathOf(cookie), c.path) << cookie;
    EXPECT_EQ(in.Count("Set-Cookie"), 1u);

    // Where the server sends the browser, the cookie goes along.
    auto redirect = s.Request("GET", "/v1/fs/dirs/?dp=/", h);
    ASSERT_EQ(redirect.status, 301);
    EXPECT_TRUE(pathMatch(c.path, redirect.Header("Location"))) << redirect.Header("Location");

    Headers authed = h;
    authed.emplace_back("Cookie", cookie.substr(0, cookie.find(';')));
    auto out = s.Request("POST", "/v1/users/logout", authed);
    ASSERT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(pathOf(out.Header("Set-Cookie")), c.path) << "sign-out clears the same cookie";
  }
}

}  // namespace
