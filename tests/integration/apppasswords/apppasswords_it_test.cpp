// The app-password routes against the real binary: create, list and
// revoke in the API's envelope, for the administrator only; records survive
// a restart and the secret is written nowhere on disk.
#include <filesystem>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::ErrorOf;
using testsupport::JsonOf;
using testsupport::Response;
using testsupport::ServerOptions;
using testsupport::TestServer;

ServerOptions adminOpts() {
  ServerOptions o;
  o.env = {{"TOKENSECRET", "it-apppasswords-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
  return o;
}

std::string signIn(const TestServer& s) {
  Response r = s.Request("POST", "/v1/users/login", {}, R"({"user":"root","pwd":"rootpwd"})");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  return c.substr(0, c.find(';'));
}

boost::json::array listOf(const TestServer& s, const std::string& cookie) {
  Response r = s.Request("GET", "/v1/apppasswords", {{"Cookie", cookie}});
  EXPECT_EQ(r.status, 200) << r.body;
  auto v = JsonOf(r);
  if (!v.is_object() || !v.as_object().contains("appPasswords")) return {};
  return v.as_object().at("appPasswords").as_array();
}

// Whether any file below `dir` holds `text`.
bool anyFileHolds(const std::string& dir, const std::string& text) {
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && testsupport::ReadFile(e.path().string()).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(AppPasswordRoutes, CreateListRevokeAcrossARestart) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  std::string cookie = signIn(s);
  EXPECT_EQ(listOf(s, cookie).size(), 0u);

  Response a = s.Request("POST", "/v1/apppasswords", {{"Cookie", cookie}},
                         R"({"name":"rclone on the NAS","readOnly":false,"folder":"/backups/nas"})");
  ASSERT_EQ(a.status, 200) << a.body;
  Response b = s.Request("POST", "/v1/apppasswords", {{"Cookie", cookie}}, R"({"name":"phone","readOnly":true})");
  ASSERT_EQ(b.status, 200) << b.body;
  auto ao = JsonOf(a).as_object(), bo = JsonOf(b).as_object();
  const std::string aSecret(ao.at("secret").as_string()), bSecret(bo.at("secret").as_string());
  const std::string aId(ao.at("id").as_string()), bId(bo.at("id").as_string());
  EXPECT_GE(aSecret.size(), 26u) << "at least 128 bits in 32 letters";
  EXPECT_NE(aSecret, bSecret);
  EXPECT_EQ(bo.at("folder").as_string(), "/");
  EXPECT_TRUE(bo.at("readOnly").as_bool());
  EXPECT_GT(ao.at("created").as_int64(), 1700000000);

  auto list = listOf(s, cookie);
  ASSERT_EQ(list.size(), 2u);
  const std::string listed = boost::json::serialize(list);
  EXPECT_EQ(listed.find(aSecret), std::string::npos);
  EXPECT_EQ(listed.find("secret"), std::string::npos);
  EXPECT_EQ(listed.find("digest"), std::string::npos);
  for (const auto& item : list) {
    auto o = item.as_object();
    for (const char* k : {"id", "name", "readOnly", "folder", "created", "lastUsed"}) EXPECT_TRUE(o.contains(k)) << k;
    if (o.at("id").as_string() == aId) {
      EXPECT_EQ(o.at("name").as_string(), "rclone on the NAS");
      EXPECT_EQ(o.at("folder").as_string(), "/backups/nas");
      EXPECT_EQ(o.at("lastUsed").as_int64(), 0);
    }
  }

  // Kept across a restart; the secrets are on disk only as digests.
  ASSERT_TRUE(s.Restart()) << s.LastError();
  cookie = signIn(s);
  ASSERT_EQ(listOf(s, cookie).size(), 2u);
  EXPECT_FALSE(anyFileHolds(s.Root(), aSecret));
  EXPECT_FALSE(anyFileHolds(s.Root(), bSecret));

  Response del = s.Request("DELETE", "/v1/apppasswords?id=" + aId, {{"Cookie", cookie}});
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(JsonOf(del), (boost::json::value{{"msg", "OK"}}));
  list = listOf(s, cookie);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].as_object().at("id").as_string(), bId);
  ASSERT_TRUE(s.Restart()) << s.LastError();
  EXPECT_EQ(listOf(s, signIn(s)).size(), 1u) << "the revocation was durable";
}

TEST(AppPasswordRoutes, RefusalsInTheApiStyle) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  const std::string cookie = signIn(s);
  struct Case {
    const char* what;
    std::string method, target;
    testsupport::Headers headers;
    std::string body;
    int status;
    std::string error;  // "" : any error member
  } cases[] = {
      {"list without a session", "GET", "/v1/apppasswords", {}, "", 401, ""},
      {"create without a session", "POST", "/v1/apppasswords", {}, R"({"name":"x"})", 401, ""},
      {"revoke without a session", "DELETE", "/v1/apppasswords?id=x", {}, "", 401, ""},
      {"Basic is not a session", "GET", "/v1/apppasswords", {{"Authorization", "Basic cm9vdDpyb290cHdk"}}, "", 401, ""},
      {"empty name", "POST", "/v1/apppasswords", {{"Cookie", cookie}}, R"({"name":""})", 400,
       "name can not be empty"},
      {"no body", "POST", "/v1/apppasswords", {{"Cookie", cookie}}, "", 400, "EOF"},
      {"folder too long", "POST", "/v1/apppasswords", {{"Cookie", cookie}},
       R"({"name":"x","folder":")" + std::string(300, 'f') + R"("})", 400, "folder can not be longer than 256 bytes"},
      {"control character", "POST", "/v1/apppasswords", {{"Cookie", cookie}}, R"({"name":"a\nb"})", 400,
       "name and folder can not contain control characters"},
      {"unknown id", "DELETE", "/v1/apppasswords?id=0123456789abcdef", {{"Cookie", cookie}}, "", 404,
       "app password not found"},
      {"no id", "DELETE", "/v1/apppasswords", {{"Cookie", cookie}}, "", 404, "app password not found"},
  };
  for (const Case& c : cases) {
    Response r = s.Request(c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(ErrorOf(r).rfind("<no error member", 0), std::string::npos) << c.what << ": " << r.body;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.what;
    }
    EXPECT_FALSE(r.Has("WWW-Authenticate")) << c.what << ": the API never asks a browser for Basic credentials";
  }
  EXPECT_EQ(listOf(s, cookie).size(), 0u);
}

}  // namespace
