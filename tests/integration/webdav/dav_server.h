// DavServer: the real binary with accounts on, and WebDAV requests made
// with HTTP Basic and the administrator's account password, as standard
// clients make them. Header only; link ferrydock_testsupport,
// ferrydock_base64 and Boost::json.
#pragma once

#include <cstdio>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace davtest {

using testsupport::Headers;
using testsupport::Response;

inline constexpr const char* kAdmin = "admin";
inline constexpr const char* kPassword = "dav-account-password";

inline std::string BasicOf(const std::string& user, const std::string& pwd) {
  return "Basic " + base64::StdEncode(user + ":" + pwd);
}

class DavServer {
 public:
  bool Start() {
    testsupport::ServerOptions o;
    o.env = {{"TOKENSECRET", "webdav-integration-secret"}, {"DEFAULTADMIN", kAdmin}, {"DEFAULTADMINPWD", kPassword}};
    return srv.Start(o);
  }
  // A request with the account password (or the Authorization given).
  Response Dav(const std::string& method, const std::string& target, Headers h = {}, const std::string& body = "",
               const std::string& auth = BasicOf(kAdmin, kPassword)) const {
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    // With its port, as clients send it: Destination URLs are compared with it.
    h.emplace_back("Host", "127.0.0.1:" + std::to_string(srv.Port()));
    if (!body.empty() || method == "PUT") h.emplace_back("Content-Length", std::to_string(body.size()));
    return srv.Request(method, target, h, body, 30000);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(srv.Port()) + "/dav/"; }
  // The session cookie of the administrator, for the API's routes.
  std::string SignIn() const {
    Response r = srv.Request("POST", "/v1/users/login", {},
                             std::string(R"({"user":")") + kAdmin + R"(","pwd":")" + kPassword + R"("})");
    EXPECT_EQ(r.status, 200) << r.body;
    std::string c = r.Header("Set-Cookie");
    return c.substr(0, c.find(';'));
  }

  testsupport::TestServer srv;
};

// Runs a shell command line; its exit status and what it printed (both
// streams).
struct Run {
  int status = -1;
  std::string out;
};
inline Run Shell(const std::string& cmd) {
  Run r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Single quotes for the shell.
inline std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace davtest
