// The share link tests' fixture: the real binary with authentication on,
// signed in as the administrator, and the calls of the administrator's
// routes and of a recipient (who has no session cookie). Header only.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace sharetest {

using testsupport::ErrorOf;
using testsupport::Headers;
using testsupport::JsonOf;
using testsupport::Response;
namespace json = boost::json;

// The value of a Set-Cookie header up to its first ";" ("name=value").
inline std::string CookiePair(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

// Percent-encodes everything but unreserved letters, for query values.
inline std::string Q(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out.push_back('%');
      out.push_back(hex[ch >> 4]);
      out.push_back(hex[ch & 15]);
    }
  }
  return out;
}

class ShareIT : public testing::Test {
 protected:
  void SetUp() override { StartServer(); }

  void StartServer() {
    testsupport::ServerOptions o;
    o.env = {{"TOKENSECRET", "share-it-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
    o.copy_public = true;
    ASSERT_TRUE(srv.Start(o)) << srv.LastError();
    Login();
  }
  void Login() {
    Response r = srv.Request("POST", "/v1/users/login", {}, R"({"user":"root","pwd":"rootpwd"})");
    ASSERT_EQ(r.status, 200) << r.body;
    admin = CookiePair(r.Header("Set-Cookie"));
  }
  void Restart() {
    ASSERT_TRUE(srv.Restart()) << srv.LastError();
    Login();
  }

  std::filesystem::path Files() const { return std::filesystem::path(srv.Root()) / "files"; }
  void Put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories((Files() / rel).parent_path());
    testsupport::WriteFile((Files() / rel).string(), data);
  }

  // POST /v1/shares with the members given (others left to their defaults).
  Response CreateRaw(const json::object& body) {
    return srv.Request("POST", "/v1/shares", {{"Cookie", admin}}, json::serialize(body));
  }
  // A link's id; fails the test when the server refuses.
  std::string Create(json::object body) {
    Response r = CreateRaw(body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = JsonOf(r);
    if (!v.is_object()) return "";
    EXPECT_EQ(std::string(v.at("url").as_string()), "/s/" + std::string(v.at("id").as_string()));
    return std::string(v.at("id").as_string());
  }
  json::array List() {
    Response r = srv.Request("GET", "/v1/shares", {{"Cookie", admin}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = JsonOf(r);
    return v.is_object() ? v.at("shares").as_array() : json::array();
  }
  json::object Listed(const std::string& id) {
    for (auto& v : List()) {
      if (v.at("id").as_string() == id) return v.as_object();
    }
    ADD_FAILURE() << "link " << id << " not listed";
    return {};
  }
  Response Revoke(const std::string& id) { return srv.Request("DELETE", "/v1/shares?id=" + Q(id), {{"Cookie", admin}}); }

  // A recipient's request: no session cookie, the cookies given.
  Response Get(const std::string& target, const std::string& cookies = "", Headers extra = {}) {
    if (!cookies.empty()) extra.emplace_back("Cookie", cookies);
    return srv.Request("GET", target, extra, "", 30000);
  }
  Response Send(const std::string& method, const std::string& target, const std::string& body,
                const std::string& cookies = "") {
    Headers h{{"Content-Type", "application/json"}};
    if (!cookies.empty()) h.emplace_back("Cookie", cookies);
    return srv.Request(method, target, h, body, 30000);
  }
  Response Unlock(const std::string& id, const std::string& pwd, Headers extra = {}) {
    extra.emplace_back("Content-Type", "application/json");
    return srv.Request("POST", "/v1/s/" + id + "/unlock", extra, json::serialize(json::object{{"password", pwd}}));
  }
  // Announces a drop; the name the server chose, "" on a refusal.
  Response Announce(const std::string& id, const std::string& path, int64_t size, const std::string& cookies = "") {
    return Send("POST", "/v1/s/" + id + "/files", json::serialize(json::object{{"path", path}, {"fileSize", size}}),
                cookies);
  }
  Response Chunk(const std::string& id, const std::string& path, const std::string& data, int64_t offset,
                 const std::string& cookies = "") {
    return Send("PATCH", "/v1/s/" + id + "/files/chunks",
                json::serialize(json::object{{"path", path}, {"content", base64::StdEncode(data)}, {"offset", offset}}),
                cookies);
  }

  testsupport::TestServer srv;
  std::string admin;  // "tk=..."
};

}  // namespace sharetest
