// WebDAV on the real binary beyond what litmus and rclone reach: who gets
// in (Basic errors, read-only and folder-limited app passwords, a revoked
// one), a PUT cut off halfway, locks across a restart, entity tags that
// agree between GET, PUT and PROPFIND, and what stays out of sight (the
// temporary file of a PUT in flight, the upload records, the database).
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/integration/webdav/dav_server.h"
#include "tests/support/files.h"
#include "tests/support/json_reply.h"
#include "tests/support/random_bytes.h"

namespace {

namespace stdfs = std::filesystem;
using davtest::BasicOf;
using davtest::DavServer;
using testsupport::Response;

const char* kPropfindAll = R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>)";

// The text of the first <D:name> element of a reply.
std::string propOf(const std::string& body, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(body, m, std::regex("<D:" + name + ">([^<]*)</D:" + name + ">"))) return "";
  return m[1];
}

// Unescapes the few entities the replies use in texts.
std::string unescaped(std::string s) {
  for (auto [from, to] : {std::pair{"&quot;", "\""}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, std::string(from).size(), to);
  }
  return s;
}

// Temporary files of PUT below a folder of the disk.
int tempFilesBelow(const std::string& dir) {
  int n = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".ferrydock-put-")) ++n;
  }
  return n;
}

class WebDAV : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(s.Start()) << s.srv.LastError(); }
  DavServer s;
};

TEST_F(WebDAV, BasicAuthenticationErrorsAndTheSessionCookie) {
  struct Case {
    const char* what;
    std::string auth;
  } refused[] = {
      {"no credentials", ""},
      {"wrong password", BasicOf(davtest::kAdmin, "wrong")},
      {"wrong name", BasicOf("mallory", davtest::kPassword)},
      {"not basic", "Bearer abc"},
  };
  for (const Case& c : refused) {
    Response r = s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}}, "", c.auth);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.Header("WWW-Authenticate"), "Basic realm=\"ferrydock\"") << c.what;
  }
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}}).status, 207);
  // A signed-in browser uses the same URLs with its cookie.
  Response r = s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}, {"Cookie", s.SignIn()}}, "", "");
  EXPECT_EQ(r.status, 207) << r.body;
}

TEST_F(WebDAV, ReadOnlyAndFolderLimitedAppPasswordsAndRevocation) {
  const std::string cookie = s.SignIn();
  auto create = [&](const std::string& body) {
    Response r = s.srv.Request("POST", "/v1/apppasswords", {{"Cookie", cookie}}, body);
    EXPECT_EQ(r.status, 200) << r.body;
    auto o = testsupport::JsonOf(r).as_object();
    return std::pair{std::string(o.at("id").as_string()), BasicOf(davtest::kAdmin, std::string(o.at("secret").as_string()))};
  };
  ASSERT_EQ(s.Dav("MKCOL", "/dav/shared").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/shared/a.txt", {}, "shared").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/private.txt", {}, "private").status, 201);

  auto [roId, ro] = create(R"({"name":"viewer","readOnly":true})");
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "1"}}, "", ro).status, 207);
  EXPECT_EQ(s.Dav("GET", "/dav/private.txt", {}, "", ro).body, "private");
  const std::string dest = s.URL() + "copy.txt";
  struct Change {
    const char* method;
    const char* path;
    testsupport::Headers h;
    std::string body;
  } changes[] = {
      {"PUT", "/dav/new.txt", {}, "x"},
      {"DELETE", "/dav/private.txt", {}, ""},
      {"MKCOL", "/dav/newdir", {}, ""},
      {"COPY", "/dav/private.txt", {{"Destination", dest}}, ""},
      {"MOVE", "/dav/private.txt", {{"Destination", dest}}, ""},
      {"PROPPATCH", "/dav/private.txt", {},
       R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">1</x></D:prop></D:set></D:propertyupdate>)"},
      {"LOCK", "/dav/private.txt", {},
       R"(<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)"},
      {"UNLOCK", "/dav/private.txt", {{"Lock-Token", "<opaquelocktoken:x>"}}, ""},
  };
  for (const Change& c : changes) EXPECT_EQ(s.Dav(c.method, c.path, c.h, c.body, ro).status, 403) << c.method;
  EXPECT_EQ(s.Dav("GET", "/dav/private.txt").body, "private");
  EXPECT_FALSE(stdfs::exists(s.srv.Root() + "/files/new.txt"));

  auto [fId, folder] = create(R"({"name":"shared only","readOnly":false,"folder":"/shared"})");
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "1"}}, "", folder).status, 403);
  EXPECT_EQ(s.Dav("GET", "/dav/private.txt", {}, "", folder).status, 403);
  EXPECT_EQ(s.Dav("GET", "/dav/shared/../private.txt", {}, "", folder).status, 403);
  Response list = s.Dav("PROPFIND", "/dav/shared/", {{"Depth", "1"}}, "", folder);
  EXPECT_EQ(list.status, 207);
  EXPECT_NE(list.body.find("/dav/shared/a.txt"), std::string::npos) << list.body;
  EXPECT_EQ(s.Dav("PUT", "/dav/shared/b.txt", {}, "b", folder).status, 201);
  // Nor does the If header tell it anything of a file outside.
  const std::string privateTag = s.Dav("GET", "/dav/private.txt").Header("ETag");
  EXPECT_EQ(s.Dav("PUT", "/dav/shared/b.txt", {{"If", "<" + s.URL() + "private.txt> ([" + privateTag + "])"}}, "b",
                  folder).status,
            412);
  EXPECT_EQ(s.Dav("COPY", "/dav/shared/b.txt", {{"Destination", s.URL() + "out.txt"}}, "", folder).status, 403);
  EXPECT_EQ(s.Dav("MOVE", "/dav/shared/b.txt", {{"Destination", s.URL() + "shared/c.txt"}}, "", folder).status, 201);
  EXPECT_FALSE(stdfs::exists(s.srv.Root() + "/files/out.txt"));

  // Revoked: refused from the next request on.
  ASSERT_EQ(s.srv.Request("DELETE", "/v1/apppasswords?id=" + fId, {{"Cookie", cookie}}).status, 200);
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/shared/", {{"Depth", "0"}}, "", folder).status, 401);
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}}, "", ro).status, 207);
}

TEST_F(WebDAV, APutCutOffHalfwayLeavesTheOldContentAndNoTemporaryFile) {
  const std::string old = testsupport::RandomBytes(100000, 1);
  ASSERT_EQ(s.Dav("PUT", "/dav/doc.bin", {}, old).status, 201);
  const std::string fresh = testsupport::RandomBytes(4 << 20, 2);
  {
    testsupport::Connection conn(s.srv.Port());
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.SendRaw("PUT /dav/doc.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                             BasicOf(davtest::kAdmin, davtest::kPassword) +
                             "\r\nContent-Length: " + std::to_string(fresh.size()) + "\r\n\r\n"));
    ASSERT_TRUE(conn.SendRaw(std::string_view(fresh).substr(0, fresh.size() / 2)));
    // While the body is on its way: readers see the old file, listings
    // and requests never the temporary one beside it.
    for (int i = 0; i < 200 && tempFilesBelow(s.srv.Root() + "/files") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(tempFilesBelow(s.srv.Root() + "/files"), 1);
    EXPECT_EQ(s.Dav("GET", "/dav/doc.bin").body, old);
    Response list = s.Dav("PROPFIND", "/dav/", {{"Depth", "1"}});
    EXPECT_EQ(list.body.find("ferrydock-put"), std::string::npos) << list.body;
    for (const auto& e : stdfs::directory_iterator(s.srv.Root() + "/files")) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with(".ferrydock-put-")) continue;
      EXPECT_EQ(s.Dav("GET", "/dav/" + name).status, 404);
      EXPECT_EQ(s.Dav("DELETE", "/dav/" + name).status, 404);
    }
    conn.Close();
  }
  for (int i = 0; i < 300 && tempFilesBelow(s.srv.Root() + "/files") != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(tempFilesBelow(s.srv.Root() + "/files"), 0);
  EXPECT_EQ(s.Dav("GET", "/dav/doc.bin").body, old);
  // One that a stopped process left a day ago goes with the next listing.
  const std::string left = s.srv.Root() + "/files/.ferrydock-put-left";
  testsupport::WriteFile(left, "half");
  stdfs::last_write_time(left, stdfs::file_time_type::clock::now() - std::chrono::hours(25));
  testsupport::WriteFile(s.srv.Root() + "/files/.ferrydock-put-recent", "in flight");
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "1"}}).status, 207);
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_TRUE(stdfs::exists(s.srv.Root() + "/files/.ferrydock-put-recent"));
  // The whole body replaces it.
  EXPECT_EQ(s.Dav("PUT", "/dav/doc.bin", {}, fresh).status, 204);
  EXPECT_EQ(testsupport::ReadFile(s.srv.Root() + "/files/doc.bin"), fresh);
}

TEST_F(WebDAV, LocksSurviveARestartAndExpiredOnesAreGone) {
  const std::string lockBody =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>)"
      R"(<D:locktype><D:write/></D:locktype><D:owner><D:href>tester</D:href></D:owner></D:lockinfo>)";
  ASSERT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "v1").status, 201);
  Response l = s.Dav("LOCK", "/dav/held.txt", {{"Timeout", "Second-3600"}, {"Depth", "0"}}, lockBody);
  ASSERT_EQ(l.status, 200) << l.body;
  const std::string token = l.Header("Lock-Token");
  ASSERT_TRUE(token.starts_with("<opaquelocktoken:")) << token;
  // A lock on an unmapped name makes a locked empty file; this one expires.
  Response brief = s.Dav("LOCK", "/dav/brief.txt", {{"Timeout", "Second-1"}}, lockBody);
  ASSERT_EQ(brief.status, 201) << brief.body;
  EXPECT_EQ(s.Dav("GET", "/dav/brief.txt").body, "");

  ASSERT_TRUE(s.srv.Restart()) << s.srv.LastError();
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "v2").status, 423);
  EXPECT_EQ(s.Dav("DELETE", "/dav/held.txt").status, 423);
  Response found = s.Dav("PROPFIND", "/dav/held.txt", {{"Depth", "0"}}, kPropfindAll);
  EXPECT_NE(found.body.find(token.substr(1, token.size() - 2)), std::string::npos) << found.body;
  EXPECT_TRUE(std::regex_search(found.body, std::regex("<D:owner><href xmlns=\"DAV:\">tester</href></D:owner>")))
      << found.body;
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {{"If", "(" + token + ")"}}, "v2").status, 204);
  EXPECT_EQ(s.Dav("GET", "/dav/held.txt").body, "v2");
  EXPECT_EQ(s.Dav("UNLOCK", "/dav/held.txt", {{"Lock-Token", token}}).status, 204);
  EXPECT_EQ(s.Dav("PUT", "/dav/held.txt", {}, "v3").status, 204);

  // Past its second, even a change without its token goes through.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  EXPECT_EQ(s.Dav("PUT", "/dav/brief.txt", {}, "free").status, 204);
  ASSERT_TRUE(s.srv.Restart()) << s.srv.LastError();
  Response gone = s.Dav("PROPFIND", "/dav/brief.txt", {{"Depth", "0"}}, kPropfindAll);
  EXPECT_NE(gone.body.find("<D:lockdiscovery/>"), std::string::npos) << gone.body;
}

TEST_F(WebDAV, EntityTagsAndDatesAgreeAcrossPutGetAndPropfind) {
  Response put = s.Dav("PUT", "/dav/empty.txt", {}, "");
  ASSERT_EQ(put.status, 201) << "a PUT of 0 bytes";
  Response get = s.Dav("GET", "/dav/empty.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.Header("Content-Length"), "0");
  EXPECT_EQ(get.Header("ETag"), put.Header("ETag"));
  Response pf = s.Dav("PROPFIND", "/dav/empty.txt", {{"Depth", "0"}}, kPropfindAll);
  EXPECT_EQ(unescaped(propOf(pf.body, "getetag")), get.Header("ETag"));
  EXPECT_EQ(propOf(pf.body, "getlastmodified"), get.Header("Last-Modified"));
  EXPECT_EQ(propOf(pf.body, "getcontentlength"), "0");

  Response again = s.Dav("PUT", "/dav/empty.txt", {}, "now with content");
  EXPECT_EQ(again.status, 204);
  EXPECT_NE(again.Header("ETag"), put.Header("ETag"));
  Response get2 = s.Dav("GET", "/dav/empty.txt", {{"Range", "bytes=4-7"}});
  EXPECT_EQ(get2.status, 206);
  EXPECT_EQ(get2.body, "with");
  EXPECT_EQ(get2.Header("ETag"), again.Header("ETag"));
  EXPECT_EQ(s.Dav("GET", "/dav/empty.txt", {{"If-None-Match", again.Header("ETag")}}).status, 304);
  // The If header's entity tags guard a change.
  EXPECT_EQ(s.Dav("PUT", "/dav/empty.txt", {{"If", "([" + put.Header("ETag") + "])"}}, "stale").status, 412);
  EXPECT_EQ(s.Dav("PUT", "/dav/empty.txt", {{"If", "([" + again.Header("ETag") + "])"}}, "fresh").status, 204);
  // And so do HTTP's: create-only and this-version-only writes.
  EXPECT_EQ(s.Dav("PUT", "/dav/empty.txt", {{"If-None-Match", "*"}}, "clobber").status, 412);
  EXPECT_EQ(s.Dav("PUT", "/dav/brand-new.txt", {{"If-None-Match", "*"}}, "new").status, 201);
  EXPECT_EQ(s.Dav("DELETE", "/dav/brand-new.txt", {{"If-Match", again.Header("ETag")}}).status, 412);
  EXPECT_EQ(s.Dav("GET", "/dav/empty.txt").body, "fresh");
}

TEST_F(WebDAV, TheUploadRecordsAndTheDatabaseAreOutOfSight) {
  testsupport::WriteFile(s.srv.Root() + "/uploadings/admin/part", "an upload in progress");
  const char* paths[] = {"/dav/../uploadings/admin/part", "/dav/%2e%2e/uploadings/admin/part",
                         "/dav/../ferrydock.db", "/dav/%2E%2E/ferrydock.db"};
  for (const char* p : paths) EXPECT_EQ(s.Dav("GET", p).status, 404) << p;
  Response list = s.Dav("PROPFIND", "/dav/", {{"Depth", "1"}}, kPropfindAll);
  EXPECT_EQ(list.status, 207);
  EXPECT_EQ(list.body.find("uploadings"), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("ferrydock.db"), std::string::npos) << list.body;
  EXPECT_EQ(s.Dav("COPY", "/dav/x", {{"Destination", "/dav/../ferrydock.db"}}).status, 404);
  EXPECT_EQ(s.Dav("DELETE", "/dav/../uploadings").status, 404);
  EXPECT_EQ(testsupport::ReadFile(s.srv.Root() + "/uploadings/admin/part"), "an upload in progress");
}

TEST_F(WebDAV, PropertiesFollowTheirResourceAndACopyNamesWhatItCouldNotMake) {
  const std::string setColour =
      R"(<D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><c:colour xmlns:c="urn:example">teal</c:colour>)"
      R"(</D:prop></D:set></D:propertyupdate>)";
  const std::string askColour =
      R"(<D:propfind xmlns:D="DAV:"><D:prop><c:colour xmlns:c="urn:example"/></D:prop></D:propfind>)";
  auto colourOf = [&](const std::string& path) {
    Response r = s.Dav("PROPFIND", path, {{"Depth", "0"}}, askColour);
    return r.status == 207 && r.body.find("teal") != std::string::npos;
  };
  ASSERT_EQ(s.Dav("MKCOL", "/dav/src").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/src/a.txt", {}, "a").status, 201);
  ASSERT_EQ(s.Dav("PROPPATCH", "/dav/src/a.txt", {}, setColour).status, 207);
  // A link inside the tree that leads to the upload records: its content
  // must not be copied out of them.
  testsupport::WriteFile(s.srv.Root() + "/uploadings/admin/secret", "upload record");
  stdfs::create_symlink("../../uploadings/admin/secret", s.srv.Root() + "/files/src/out");

  Response copy = s.Dav("COPY", "/dav/src", {{"Destination", s.URL() + "dst"}, {"Depth", "infinity"}});
  EXPECT_EQ(copy.status, 207) << copy.body;
  EXPECT_NE(copy.body.find("<D:href>/dav/dst/out</D:href>"), std::string::npos) << copy.body;
  EXPECT_EQ(copy.body.find("/dav/dst/a.txt"), std::string::npos) << copy.body;
  EXPECT_EQ(testsupport::ReadFile(s.srv.Root() + "/files/dst/a.txt"), "a");
  EXPECT_FALSE(stdfs::exists(s.srv.Root() + "/files/dst/out"));
  EXPECT_TRUE(colourOf("/dav/dst/a.txt"));

  EXPECT_EQ(s.Dav("MOVE", "/dav/dst/a.txt", {{"Destination", s.URL() + "moved.txt"}}).status, 201);
  EXPECT_TRUE(colourOf("/dav/moved.txt"));
  EXPECT_FALSE(colourOf("/dav/dst/a.txt"));
  // Onto a file that exists: replaced, with the moved file's properties.
  ASSERT_EQ(s.Dav("PUT", "/dav/plain.txt", {}, "plain").status, 201);
  EXPECT_EQ(s.Dav("MOVE", "/dav/moved.txt", {{"Destination", s.URL() + "plain.txt"}}).status, 204);
  EXPECT_EQ(s.Dav("GET", "/dav/plain.txt").body, "a");
  EXPECT_TRUE(colourOf("/dav/plain.txt"));
  EXPECT_EQ(s.Dav("MOVE", "/dav/src/a.txt", {{"Destination", s.URL() + "plain.txt"}, {"Overwrite", "F"}}).status, 412);

  EXPECT_EQ(s.Dav("DELETE", "/dav/plain.txt").status, 204);
  ASSERT_EQ(s.Dav("PUT", "/dav/plain.txt", {}, "new").status, 201);
  EXPECT_FALSE(colourOf("/dav/plain.txt")) << "a new file under an old name starts without properties";
  EXPECT_EQ(testsupport::ReadFile(s.srv.Root() + "/uploadings/admin/secret"), "upload record");
}

// The way Windows' WebDAV client saves a new file: lock the unmapped name,
// PUT 0 bytes, set its Win32 times, unlock, lock again, PUT the content.
TEST_F(WebDAV, WindowsSavesANewFileThroughAnEmptyLockedOne) {
  const std::string lockBody =
      R"(<?xml version="1.0" encoding="utf-8" ?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/>)"
      R"(</D:lockscope><D:locktype><D:write/></D:locktype><D:owner><D:href>WIN\user</D:href></D:owner></D:lockinfo>)";
  Response l1 = s.Dav("LOCK", "/dav/Report.docx", {{"Timeout", "Second-3600"}}, lockBody);
  ASSERT_EQ(l1.status, 201) << l1.body;
  const std::string t1 = l1.Header("Lock-Token");
  EXPECT_EQ(s.Dav("PUT", "/dav/Report.docx", {}, "").status, 423);
  EXPECT_EQ(s.Dav("PUT", "/dav/Report.docx", {{"If", "(" + t1 + ")"}}, "").status, 204);
  Response pp = s.Dav("PROPPATCH", "/dav/Report.docx", {{"If", "(" + t1 + ")"}},
                      R"(<?xml version="1.0" encoding="utf-8" ?><D:propertyupdate xmlns:D="DAV:" )"
                      R"(xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>)"
                      R"(<Z:Win32LastModifiedTime>Sat, 02 Jan 2027 20:00:00 GMT</Z:Win32LastModifiedTime>)"
                      R"(<Z:Win32FileAttributes>00000020</Z:Win32FileAttributes></D:prop></D:set></D:propertyupdate>)");
  EXPECT_EQ(pp.status, 207);
  EXPECT_EQ(pp.body.find("HTTP/1.1 4"), std::string::npos) << pp.body;
  EXPECT_EQ(s.Dav("UNLOCK", "/dav/Report.docx", {{"Lock-Token", t1}}).status, 204);
  Response l2 = s.Dav("LOCK", "/dav/Report.docx", {{"Timeout", "Second-3600"}}, lockBody);
  ASSERT_EQ(l2.status, 200) << l2.body;
  const std::string content = testsupport::RandomBytes(300000, 9);
  EXPECT_EQ(s.Dav("PUT", "/dav/Report.docx", {{"If", "(" + l2.Header("Lock-Token") + ")"}}, content).status, 204);
  EXPECT_EQ(s.Dav("UNLOCK", "/dav/Report.docx", {{"Lock-Token", l2.Header("Lock-Token")}}).status, 204);
  EXPECT_EQ(s.Dav("GET", "/dav/Report.docx").body, content);
  Response pf = s.Dav("PROPFIND", "/dav/Report.docx", {{"Depth", "0"}}, kPropfindAll);
  EXPECT_NE(pf.body.find("00000020"), std::string::npos) << pf.body;
}

TEST_F(WebDAV, PropfindLimitsAndQuota) {
  Response inf = s.Dav("PROPFIND", "/dav/", {{"Depth", "infinity"}}, kPropfindAll);
  EXPECT_EQ(inf.status, 403);
  EXPECT_NE(inf.body.find("propfind-finite-depth"), std::string::npos) << inf.body;
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {}, kPropfindAll).status, 403) << "no Depth is infinity";
  const std::string entity =
      R"(<?xml version="1.0"?><!DOCTYPE d [<!ENTITY x SYSTEM "file:///etc/passwd">]>)"
      R"(<D:propfind xmlns:D="DAV:"><D:prop><D:getetag/></D:prop></D:propfind>)";
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}}, entity).status, 400);
  EXPECT_EQ(s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}}, std::string(2 << 20, ' ')).status, 413);
  Response q = s.Dav("PROPFIND", "/dav/", {{"Depth", "0"}},
                     R"(<D:propfind xmlns:D="DAV:"><D:prop><D:quota-available-bytes/><D:quota-used-bytes/>)"
                     R"(</D:prop></D:propfind>)");
  EXPECT_EQ(q.status, 207);
  const auto space = stdfs::space(s.srv.Root());
  const double avail = std::stod("0" + propOf(q.body, "quota-available-bytes"));
  EXPECT_GT(avail, 0) << q.body;
  EXPECT_NEAR(avail, static_cast<double>(space.available), static_cast<double>(space.capacity) / 10);
  EXPECT_GT(std::stod("0" + propOf(q.body, "quota-used-bytes")), 0) << q.body;
}

}  // namespace
