// Download links as a recipient meets them: the description, downloads and
// their counting, listings, passwords and their slow-down, links that
// ended, and confinement to the shared entry.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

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

TEST_F(ShareIT, FileLinkDescribesAndServesItsFileLikeTheAdministratorsDownload) {
  std::string body(100000, 'x');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  Put("docs/report.txt", body);
  const std::string id = Create({{"path", "/docs/report.txt"}, {"kind", "download"}});
  auto info = JsonOf(Get("/v1/s/" + id));
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.at("name"), "report.txt");
  EXPECT_EQ(info.at("isDir"), false);
  EXPECT_EQ(info.at("size"), 100000);
  EXPECT_EQ(info.at("kind"), "download");
  EXPECT_EQ(info.at("needsPassword"), false);
  EXPECT_EQ(info.at("expiresAt"), "");

  Response mine = Get("/v1/s/" + id + "/files?fp=");
  Response theirs = srv.Request("GET", "/v1/fs/files?fp=" + Q("/docs/report.txt"), {{"Cookie", admin}});
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(mine.body, body);
  for (const char* h : {"Content-Type", "X-Content-Type-Options", "Content-Length"}) {
    EXPECT_EQ(mine.Header(h), theirs.Header(h)) << h;
  }
  Response two = Get("/v1/s/" + id + "/files", "", {{"Range", "bytes=0-1,10-11"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_NE(two.Header("Content-Type").find("multipart/byteranges"), std::string::npos);
  // A page served from a link runs sandboxed, as from the administrator's.
  Put("page.html", "<html><body>hi</body></html>");
  const std::string page = Create({{"path", "/page.html"}, {"kind", "download"}});
  Response p = Get("/v1/s/" + page + "/files");
  EXPECT_EQ(p.Header("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(p.Header("X-Content-Type-Options"), "nosniff");
}

TEST_F(ShareIT, WholeDownloadsCountAndRangesOfACountedDownloadDoNot) {
  Put("big.bin", std::string(5000, 'b'));
  const std::string id = Create({{"path", "/big.bin"}, {"kind", "download"}, {"maxDownloads", 2}});
  const std::string files = "/v1/s/" + id + "/files";
  Response first = Get(files);
  ASSERT_EQ(first.status, 200);
  const std::string marker = CookiePair(first.Header("Set-Cookie"));
  ASSERT_EQ(marker.rfind("fddl=", 0), 0u) << first.Header("Set-Cookie");
  EXPECT_NE(first.Header("Set-Cookie").find("Path=/v1/s/" + id), std::string::npos);
  EXPECT_EQ(Listed(id).at("downloads"), 1);

  // The rest of that download, in ranges, with its marker: still one.
  for (const char* range : {"bytes=1000-1999", "bytes=2000-", "bytes=0-0,4999-4999"}) {
    Response r = Get(files, marker, {{"Range", range}});
    EXPECT_EQ(r.status, 206) << range;
  }
  EXPECT_EQ(Listed(id).at("downloads"), 1);

  // Ranges without the marker are another client's download: it counts,
  // and that one uses the link up.
  EXPECT_EQ(Get(files, "", {{"Range", "bytes=0-99"}}).status, 206);
  EXPECT_EQ(Listed(id).at("downloads"), 2);
  Response gone = Get(files);
  EXPECT_EQ(gone.status, 410);
  EXPECT_NE(ErrorOf(gone).find("used up"), std::string::npos);
  EXPECT_EQ(Get("/v1/s/" + id).status, 410);
  // The counted download may still resume.
  EXPECT_EQ(Get(files, marker, {{"Range", "bytes=4000-"}}).status, 206);
  // A marker of another link opens nothing here.
  Put("other.bin", "o");
  const std::string other = Create({{"path", "/other.bin"}, {"kind", "download"}});
  const std::string other_marker = CookiePair(Get("/v1/s/" + other + "/files").Header("Set-Cookie"));
  EXPECT_EQ(Get(files, other_marker, {{"Range", "bytes=0-9"}}).status, 410);
}

TEST_F(ShareIT, FolderLinkListsAndServesWhatIsInsideIt) {
  Put("album/one.txt", "1");
  Put("album/sub/two.txt", "22");
  Put("outside.txt", "secret");
  const std::string id = Create({{"path", "/album"}, {"kind", "download"}});
  auto info = JsonOf(Get("/v1/s/" + id));
  EXPECT_EQ(info.at("isDir"), true);
  EXPECT_EQ(info.at("name"), "album");
  auto names = [&](const std::string& dp) {
    std::set<std::string> out;
    auto v = JsonOf(Get("/v1/s/" + id + "/dirs?dp=" + Q(dp)));
    for (auto& m : v.at("metadatas").as_array()) out.insert(std::string(m.at("name").as_string()));
    return out;
  };
  EXPECT_EQ(names(""), (std::set<std::string>{"one.txt", "sub"}));
  EXPECT_EQ(names("/"), (std::set<std::string>{"one.txt", "sub"}));
  EXPECT_EQ(names("sub"), (std::set<std::string>{"two.txt"}));
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=" + Q("sub/two.txt")).body, "22");
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=missing.txt").status, 404);
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=sub").status, 400);
  EXPECT_EQ(Get("/v1/s/" + id + "/dirs?dp=nothing").status, 404);
  // A file link has no folder to list.
  const std::string file = Create({{"path", "/outside.txt"}, {"kind", "download"}});
  EXPECT_EQ(Get("/v1/s/" + file + "/dirs?dp=").status, 400);
  EXPECT_EQ(Get("/v1/s/" + file + "/files?fp=x").status, 404);
}

TEST_F(ShareIT, EveryPathStaysInsideTheSharedFolder) {
  Put("shared/in.txt", "in");
  Put("shared/deeper/in2.txt", "in2");
  Put("private/secret.txt", "secret");
  const std::string id = Create({{"path", "/shared"}, {"kind", "download"}});
  std::filesystem::create_symlink("../private", Files() / "shared" / "out");
  std::filesystem::create_symlink(Files() / "private" / "secret.txt", Files() / "shared" / "abs.txt");
  std::filesystem::create_symlink("deeper/in2.txt", Files() / "shared" / "inside.txt");
  const std::string files = "/v1/s/" + id + "/files?fp=";
  const std::string dirs = "/v1/s/" + id + "/dirs?dp=";
  struct Case {
    const char* name;
    std::string target;  // as sent: some are encoded by hand
    int status;
  } cases[] = {
      {"dot-dot", files + Q("../private/secret.txt"), 400},
      {"dot-dot in the middle", files + Q("deeper/../../private/secret.txt"), 400},
      {"encoded dot-dot", files + "%2e%2e%2fprivate%2fsecret.txt", 400},
      {"encoded slash only", files + "..%2Fprivate%2Fsecret.txt", 400},
      {"double-encoded dot-dot (a name, not a step)", files + "%252e%252e%252fprivate%252fsecret.txt", 404},
      {"absolute path: taken inside the link", files + Q("/private/secret.txt"), 404},
      {"absolute system path", files + Q("/etc/passwd"), 404},
      {"backslashes", files + Q("..\\private\\secret.txt"), 400},
      {"backslash in a name", files + Q("deeper\\in2.txt"), 400},
      {"NUL", files + "in.txt%00.png", 400},
      {"link to a folder outside", files + Q("out/secret.txt"), 403},
      {"absolute link to a file outside", files + Q("abs.txt"), 403},
      {"listing through a link outside", dirs + Q("out"), 403},
      {"listing dot-dot", dirs + Q(".."), 400},
  };
  for (const Case& c : cases) {
    Response r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.name;
  }
  // A link that stays inside works, and links are not listed.
  EXPECT_EQ(Get(files + "inside.txt").body, "in2");
  EXPECT_EQ(Get(files + Q("./deeper//in2.txt")).body, "in2");
  auto v = JsonOf(Get(dirs));
  std::set<std::string> listed;
  for (auto& m : v.at("metadatas").as_array()) listed.insert(std::string(m.at("name").as_string()));
  EXPECT_EQ(listed, (std::set<std::string>{"in.txt", "deeper"}));
}

TEST_F(ShareIT, PasswordLinksOpenOnlyWithTheirCookie) {
  Put("a/f.txt", "content");
  const std::string id = Create({{"path", "/a"}, {"kind", "download"}, {"password", "correct horse"}});
  auto info = JsonOf(Get("/v1/s/" + id));
  EXPECT_EQ(info.at("needsPassword"), true);
  EXPECT_EQ(info.at("unlocked"), false);
  for (const std::string& t : {"/v1/s/" + id + "/files?fp=f.txt", "/v1/s/" + id + "/dirs?dp="}) {
    EXPECT_EQ(Get(t).status, 401) << t;
  }
  // A recipient's request is a few short texts: more is refused unread.
  EXPECT_EQ(Send("POST", "/v1/s/" + id + "/unlock", std::string(2 << 20, ' ')).status, 413);
  Response wrong = Unlock(id, "wrong horse");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_FALSE(wrong.Has("Set-Cookie"));

  Response right = Unlock(id, "correct horse");
  ASSERT_EQ(right.status, 200) << right.body;
  const std::string set = right.Header("Set-Cookie");
  EXPECT_NE(set.find("Path=/v1/s/" + id), std::string::npos) << set;
  EXPECT_NE(set.find("HttpOnly"), std::string::npos) << set;
  EXPECT_NE(set.find("SameSite=Lax"), std::string::npos) << set;
  const size_t age = set.find("Max-Age=");
  ASSERT_NE(age, std::string::npos) << set;
  EXPECT_LE(std::stoll(set.substr(age + 8)), 24 * 3600);
  EXPECT_EQ(right.body.find("correct"), std::string::npos);
  const std::string cookie = CookiePair(set);
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=f.txt", cookie).body, "content");
  EXPECT_EQ(JsonOf(Get("/v1/s/" + id, cookie)).at("unlocked"), true);
  // The cookie is this link's: another link with a password stays shut.
  const std::string other = Create({{"path", "/a"}, {"kind", "download"}, {"password", "correct horse"}});
  EXPECT_EQ(Get("/v1/s/" + other + "/files?fp=f.txt", cookie).status, 401);
  // A tampered cookie is refused.
  std::string bad = cookie;
  bad[bad.size() - 2] = bad[bad.size() - 2] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=f.txt", bad).status, 401);
}

TEST_F(ShareIT, RepeatedWrongPasswordsFromOneAddressAreSlowedForThatLink) {
  Put("f.txt", "x");
  const std::string id = Create({{"path", "/f.txt"}, {"kind", "download"}, {"password", "right"}});
  const std::string other = Create({{"path", "/f.txt"}, {"kind", "download"}, {"password", "right"}});
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Unlock(id, "guess" + std::to_string(i)).status, 401) << i;
  Response locked = Unlock(id, "guess5");
  EXPECT_EQ(locked.status, 429) << locked.body;
  ASSERT_TRUE(locked.Has("Retry-After"));
  const int after = std::stoi(locked.Header("Retry-After"));
  EXPECT_GT(after, 0);
  EXPECT_LE(after, 60);
  // Even the right password waits: the password is not even looked at.
  EXPECT_EQ(Unlock(id, "right").status, 429);
  // Another link, and another client of the same link, are not held up.
  EXPECT_EQ(Unlock(other, "right").status, 200);
  EXPECT_EQ(Unlock(id, "right", {{"X-Forwarded-For", "203.0.113.7"}}).status, 200);
}

TEST_F(ShareIT, AnExpiredLinkSaysSo) {
  Put("f.txt", "x");
  const std::string id =
      Create({{"path", "/f.txt"}, {"kind", "download"}, {"expiresAt", rfc3339(std::time(nullptr) + 2)}});
  ASSERT_EQ(Get("/v1/s/" + id).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  for (const std::string& t : {"/v1/s/" + id, "/v1/s/" + id + "/files"}) {
    Response r = Get(t);
    EXPECT_EQ(r.status, 410) << t;
    EXPECT_NE(ErrorOf(r).find("expired"), std::string::npos) << r.body;
  }
  EXPECT_EQ(Get("/v1/s/AAAAAAAAAAAAAAAAAAAAAA").status, 404) << "unknown";
}

}  // namespace
}  // namespace sharetest
