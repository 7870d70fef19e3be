// The administrator's routes: what a link may be made of, what the list
// shows (never the password), revoking, and who may use them.
#include <ctime>

#include "tests/integration/shares/share_fixture.h"

namespace sharetest {
namespace {

std::string rfc3339(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(ShareIT, CreateRefusesWhatCannotBeALink) {
  Put("docs/a.txt", "a");
  struct Case {
    const char* name;
    json::object body;
    int status;
    std::string error;  // a part of the message
  } cases[] = {
      {"unknown kind", {{"path", "/docs"}, {"kind", "both"}}, 400, "kind"},
      {"no path", {{"path", ""}, {"kind", "download"}}, 400, "path"},
      {"missing entry", {{"path", "/nothing"}, {"kind", "download"}}, 404, "does not exist"},
      {"upload link on a file", {{"path", "/docs/a.txt"}, {"kind", "upload"}}, 400, "folder"},
      {"negative limit", {{"path", "/docs"}, {"kind", "download"}, {"maxDownloads", -1}}, 400, "negative"},
      {"password over 72 bytes", {{"path", "/docs"}, {"kind", "download"}, {"password", std::string(73, 'p')}}, 400,
       "72 bytes"},
      {"expiry in the past", {{"path", "/docs"}, {"kind", "download"}, {"expiresAt", "2001-01-01T00:00:00Z"}}, 400,
       "past"},
      {"expiry not a time", {{"path", "/docs"}, {"kind", "download"}, {"expiresAt", "tomorrow"}}, 400, "invalid time"},
      {"note too long", {{"path", "/docs"}, {"kind", "download"}, {"note", std::string(501, 'n')}}, 400, "note"},
      {"limit of the wrong type", {{"path", "/docs"}, {"kind", "download"}, {"maxDownloads", "3"}}, 400, ""},
  };
  for (const Case& c : cases) {
    Response r = CreateRaw(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_NE(ErrorOf(r).find(c.error), std::string::npos) << c.name << ": " << r.body;
  }
  EXPECT_TRUE(List().empty()) << "a refused link was stored";
}

TEST_F(ShareIT, ListShowsEveryMemberButNeverThePassword) {
  Put("docs/a.txt", "a");
  const std::string expiry = rfc3339(std::time(nullptr) + 7 * 86400);
  const std::string down = Create({{"path", "docs/"}, {"kind", "download"}, {"password", "s3cret-pass"},
                                   {"expiresAt", expiry}, {"maxDownloads", 3}, {"note", "for Ann"}});
  const std::string up = Create({{"path", "/docs"}, {"kind", "upload"}, {"maxBytes", 1000}, {"maxFiles", 2},
                                 {"maxDownloads", 9}});
  ASSERT_EQ(down.size(), 22u) << "16 random bytes in base64url";
  for (char ch : down + up) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_');
  EXPECT_NE(down, up);

  Response raw = srv.Request("GET", "/v1/shares", {{"Cookie", admin}});
  EXPECT_EQ(raw.body.find("$2"), std::string::npos) << "a hash left the server: " << raw.body;
  EXPECT_EQ(raw.body.find("s3cret"), std::string::npos);

  json::object d = Listed(down);
  EXPECT_EQ(d.at("path"), "/docs");
  EXPECT_EQ(d.at("kind"), "download");
  EXPECT_EQ(d.at("note"), "for Ann");
  EXPECT_EQ(d.at("expiresAt"), json::value(expiry));
  EXPECT_EQ(d.at("maxDownloads"), 3);
  EXPECT_EQ(d.at("hasPassword"), true);
  EXPECT_EQ(d.at("downloads"), 0);
  EXPECT_EQ(d.at("lastAccess"), "");
  EXPECT_FALSE(std::string(d.at("createdAt").as_string()).empty());
  json::object u = Listed(up);
  EXPECT_EQ(u.at("hasPassword"), false);
  EXPECT_EQ(u.at("expiresAt"), "");
  EXPECT_EQ(u.at("maxBytes"), 1000);
  EXPECT_EQ(u.at("maxFiles"), 2);
  EXPECT_EQ(u.at("maxDownloads"), 0) << "a download limit means nothing on an upload link";
  for (const char* k : {"uploadedBytes", "uploadedFiles", "url"}) EXPECT_TRUE(u.contains(k)) << k;

  // A recipient's visit shows in lastAccess.
  ASSERT_EQ(Get("/v1/s/" + up).status, 200);
  EXPECT_NE(Listed(up).at("lastAccess"), "");
}

TEST_F(ShareIT, LinksSurviveARestartAndRevokingEndsThemAtOnce) {
  Put("a.txt", "hello");
  const std::string id = Create({{"path", "/a.txt"}, {"kind", "download"}, {"password", "pw"}});
  Response un = Unlock(id, "pw");
  ASSERT_EQ(un.status, 200) << un.body;
  const std::string cookie = CookiePair(un.Header("Set-Cookie"));
  Restart();
  ASSERT_EQ(Get("/v1/s/" + id + "/files", cookie).body, "hello") << "the link or its cookie did not survive";

  ASSERT_EQ(Revoke(id).status, 200);
  for (const std::string& target : {"/v1/s/" + id, "/v1/s/" + id + "/files"}) {
    Response r = Get(target, cookie);
    EXPECT_EQ(r.status, 404) << target << ": " << r.body;
  }
  EXPECT_EQ(Revoke(id).status, 404) << "revoked twice";
  EXPECT_EQ(Revoke("").status, 404);
  EXPECT_TRUE(List().empty());
}

TEST_F(ShareIT, ManagementNeedsTheAdministratorAndRecipientsNeedNoAccount) {
  Put("a.txt", "x");
  const std::string id = Create({{"path", "/a.txt"}, {"kind", "download"}});
  struct Case {
    const char* method;
    std::string target;
  } admin_only[] = {{"GET", "/v1/shares"}, {"POST", "/v1/shares"}, {"DELETE", "/v1/shares?id=" + id}};
  for (const auto& c : admin_only) {
    Response r = srv.Request(c.method, c.target, {}, c.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 401) << c.method << " " << c.target << ": " << r.body;
  }
  // An unlock grant is no session: it opens no administrator route.
  const std::string pwd_id = Create({{"path", "/a.txt"}, {"kind", "download"}, {"password", "pw"}});
  const std::string grant = CookiePair(Unlock(pwd_id, "pw").Header("Set-Cookie"));
  const std::string as_tk = "tk=" + grant.substr(grant.find('=') + 1);
  EXPECT_EQ(srv.Request("GET", "/v1/shares", {{"Cookie", as_tk}}).status, 401);
  // And a session is no unlock grant.
  EXPECT_EQ(Get("/v1/s/" + pwd_id + "/files", "fdshare=" + admin.substr(3)).status, 401);

  Response info = Get("/v1/s/" + id);
  EXPECT_EQ(info.status, 200) << info.body;
  Response page = Get("/s/" + id);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.Header("Content-Type").find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("share.js"), std::string::npos) << "not the recipient page";
  EXPECT_EQ(page.Header("Referrer-Policy"), "no-referrer");
  // The page's files are relative to /s/ID: anything behind the id is sent
  // back to it, by a Location relative to where the browser is.
  struct {
    std::string target, location;
  } behind[] = {{"/s/" + id + "/", "../" + id}, {"/s/" + id + "/a", "../" + id}, {"/s/" + id + "/a/b/", "../../../" + id}};
  for (const auto& b : behind) {
    Response r = Get(b.target);
    EXPECT_EQ(r.status, 301) << b.target;
    EXPECT_EQ(r.Header("Location"), b.location) << b.target;
  }
  // The public prefix opens nothing beside it.
  EXPECT_NE(Get("/v1/sx").status, 200);
  EXPECT_EQ(Get("/v1/s/" + id + "/nothing").status, 404);
  EXPECT_EQ(Send("DELETE", "/v1/s/" + id + "/files", "").status, 405);
}

}  // namespace
}  // namespace sharetest
