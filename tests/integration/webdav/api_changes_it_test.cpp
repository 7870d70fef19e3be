// What the file endpoints' moves and deletes do to what WebDAV keeps per
// path, on the real binary: dead properties go with the moved entry (a
// folder's with everything below it) and with a deleted one, so a new file
// under an old name starts without any; WebDAV locks are left as they are.
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/integration/webdav/dav_server.h"

namespace {

using testsupport::Response;
namespace json = boost::json;

class DavAndTheAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.Start()) << s.srv.LastError();
    cookie = s.SignIn();
  }
  Response apiMove(const std::string& from, const std::string& to) {
    return s.srv.Request("PATCH", "/v1/fs/files/move", {{"Cookie", cookie}},
                         json::serialize(json::object{{"oldPath", from}, {"newPath", to}}));
  }
  Response apiDelete(const std::string& fp) {
    return s.srv.Request("DELETE", "/v1/fs/files?fp=" + testsupport::UrlEncode(fp), {{"Cookie", cookie}});
  }
  // Sets the property <c:label> of a resource to `value`.
  void label(const std::string& href, const std::string& value) {
    Response r = s.Dav("PROPPATCH", href, {},
                       R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><c:label xmlns:c="urn:example">)" +
                           value + "</c:label></D:prop></D:set></D:propertyupdate>");
    ASSERT_EQ(r.status, 207) << href << " " << r.body;
    ASSERT_EQ(r.body.find("HTTP/1.1 4"), std::string::npos) << r.body;
  }
  // The label of a resource, "" for none (or no resource).
  std::string labelOf(const std::string& href) {
    Response r = s.Dav("PROPFIND", href, {{"Depth", "0"}},
                       R"(<D:propfind xmlns:D="DAV:"><D:prop><c:label xmlns:c="urn:example"/></D:prop></D:propfind>)");
    if (r.status != 207) return "";
    // The found property comes back with its value; a missing one empty,
    // under 404.
    const size_t open = r.body.find("label xmlns");
    if (open == std::string::npos) return "";
    const size_t gt = r.body.find('>', open);
    if (gt == std::string::npos || r.body[gt - 1] == '/') return "";
    return r.body.substr(gt + 1, r.body.find('<', gt) - gt - 1);
  }

  davtest::DavServer s;
  std::string cookie;
};

TEST_F(DavAndTheAPI, MovesCarryDeadPropertiesAndDeletesDropThem) {
  ASSERT_EQ(s.Dav("PUT", "/dav/a.txt", {}, "a").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir/sub").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/dir/sub/x.txt", {}, "x").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/dirx.txt", {}, "beside").status, 201);
  label("/dav/a.txt", "file");
  label("/dav/dir", "folder");
  label("/dav/dir/sub/x.txt", "inner");
  label("/dav/dirx.txt", "beside");
  ASSERT_EQ(labelOf("/dav/a.txt"), "file");

  // The API takes paths in forms WebDAV never sends: they name the same
  // entries.
  ASSERT_EQ(apiMove("a.txt", "/b.txt").status, 200);
  ASSERT_EQ(apiMove("/dir/", "//moved").status, 200);
  EXPECT_EQ(labelOf("/dav/b.txt"), "file");
  EXPECT_EQ(labelOf("/dav/moved"), "folder");
  EXPECT_EQ(labelOf("/dav/moved/sub/x.txt"), "inner");
  EXPECT_EQ(labelOf("/dav/dirx.txt"), "beside") << "a name that merely starts alike stays";

  // New entries under the old names start without properties.
  ASSERT_EQ(s.Dav("PUT", "/dav/a.txt", {}, "new a").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir/sub").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/dir/sub/x.txt", {}, "new x").status, 201);
  for (const char* href : {"/dav/a.txt", "/dav/dir", "/dav/dir/sub/x.txt"}) EXPECT_EQ(labelOf(href), "") << href;

  // Deleted through the API, then made again through WebDAV: nothing of
  // the old entry's properties comes back.
  ASSERT_EQ(apiDelete("/b.txt").status, 200);
  ASSERT_EQ(apiDelete("moved").status, 200);
  ASSERT_EQ(s.Dav("PUT", "/dav/b.txt", {}, "new b").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/moved").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/moved/sub").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/moved/sub/x.txt", {}, "new x").status, 201);
  for (const char* href : {"/dav/b.txt", "/dav/moved", "/dav/moved/sub/x.txt"}) EXPECT_EQ(labelOf(href), "") << href;
  EXPECT_EQ(labelOf("/dav/dirx.txt"), "beside");

  // And the properties' records went from the database, not only from
  // the server's memory.
  ASSERT_TRUE(s.srv.Restart()) << s.srv.LastError();
  for (const char* href : {"/dav/b.txt", "/dav/moved", "/dav/moved/sub/x.txt", "/dav/a.txt"}) {
    EXPECT_EQ(labelOf(href), "") << href;
  }
  EXPECT_EQ(labelOf("/dav/dirx.txt"), "beside");
}

TEST_F(DavAndTheAPI, ALockStaysOnItsNameThroughTheAPIsChanges) {
  const std::string lockBody =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype></D:lockinfo>)";
  ASSERT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "v1").status, 201);
  Response l = s.Dav("LOCK", "/dav/held.txt", {{"Timeout", "Second-3600"}}, lockBody);
  ASSERT_EQ(l.status, 200) << l.body;
  const std::string token = l.Header("Lock-Token");

  // The API does not ask for WebDAV's locks, and leaves them: the holder
  // still saves under its name with its token, and unlocks it.
  ASSERT_EQ(apiMove("/held.txt", "/away.txt").status, 200);
  EXPECT_EQ(s.Dav("GET", "/dav/away.txt").body, "v1");
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {{"If", "(" + token + ")"}}, "v2").status, 201);
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "intruder").status, 423);
  ASSERT_EQ(apiDelete("/held.txt").status, 200);
  EXPECT_EQ(s.Dav("UNLOCK", "/dav/held.txt", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "free").status, 201);
}

}  // namespace
