// Zip downloads from the real binary: archives of folders and selections
// read back by unzip, 7-Zip and Python, the reply's headers, ranges and
// resuming, and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/zip/zip_check.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/suite_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::Fetch;
using testsupport::Response;
using testsupport::UrlEncode;
using testsupport::WriteFile;

class ZipDownload : public testsupport::SuiteServer {
 protected:
  void SetUp() override {
    stdfs::remove_all(files() / "tree");
    const std::string t = (files() / "tree").string();
    WriteFile(t + "/a.txt", "hello\n");
    WriteFile(t + "/big.bin", testsupport::RandomBytes(3 << 20, 7));
    WriteFile(t + "/zero", "");
    WriteFile(t + "/Übung ñ/日本語.txt", "unicode names\n");
    WriteFile(t + "/sub/deeper/c.bin", testsupport::RandomBytes(20000, 8));
    stdfs::create_directories(t + "/empty");
    stdfs::create_directories(t + "/sub/empty too");
    ::symlink("a.txt", (t + "/link").c_str());
    ::symlink("../../../../config.json", (t + "/sub/outside").c_str());
    ::symlink("sub", (t + "/dirlink").c_str());
  }

  static std::string zipURL(const std::vector<std::string>& fps) {
    std::string u = "/v1/fs/zip";
    for (size_t i = 0; i < fps.size(); i++) u += (i ? "&fp=" : "?fp=") + UrlEncode(fps[i]);
    return u;
  }

  // The names the archive of the whole "tree" folder must hold: no link.
  static std::vector<std::string> treeNames() {
    return {"tree/",           "tree/a.txt",        "tree/big.bin",           "tree/empty/",
            "tree/sub/",       "tree/sub/deeper/",  "tree/sub/deeper/c.bin",  "tree/sub/empty too/",
            "tree/zero",       "tree/Übung ñ/",     "tree/Übung ñ/日本語.txt"};
  }

  testsupport::TempDir scratch_{"ferrydock-zip-it"};
};

TEST_F(ZipDownload, AFolderReadsBackInThreeReaders) {
  Response r = Fetch(port(), "GET", zipURL({"/tree"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/zip");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tree.zip\"; filename*=UTF-8''tree.zip");
  EXPECT_EQ(r.Header("ETag").front(), '"');
  const std::string path = scratch_ / "tree.zip";
  WriteFile(path, r.body);
  zipcheck::CheckWithReaders(path, files().string(), treeNames(), scratch_.Path());
  // The same tree, the same archive.
  Response again = Fetch(port(), "GET", zipURL({"/tree"}));
  EXPECT_EQ(again.Header("ETag"), r.Header("ETag"));
  EXPECT_TRUE(again.body == r.body);
}

TEST_F(ZipDownload, ASelectionIsNamedAfterItsFolder) {
  Response r = Fetch(port(), "GET", zipURL({"/tree/a.txt", "/tree/sub", "/tree/link", "/tree/Übung ñ"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"tree.zip\"; filename*=UTF-8''tree.zip");
  const std::string path = scratch_ / "sel.zip";
  WriteFile(path, r.body);
  zipcheck::CheckWithReaders(path, (files() / "tree").string(),
                             {"a.txt", "sub/", "sub/deeper/", "sub/deeper/c.bin", "sub/empty too/", "Übung ñ/",
                              "Übung ñ/日本語.txt"},
                             scratch_.Path());
  // One entry: named after it, in both forms of the name.
  Response one = Fetch(port(), "GET", zipURL({"/tree/Übung ñ"}));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Header("Content-Disposition"),
            "attachment; filename=\"_bung _.zip\"; filename*=UTF-8''%C3%9Cbung%20%C3%B1.zip");
}

TEST_F(ZipDownload, RefusalsInTheErrorStyle) {
  struct Case {
    const char* what;
    std::string target;
    int status;
    std::string error;
  };
  std::vector<Case> cases = {
      {"no fp", "/v1/fs/zip", 400, "invalid file path"},
      {"an empty fp", "/v1/fs/zip?fp=", 400, "invalid file path"},
      {"a NUL", "/v1/fs/zip?fp=/tree/a%00b", 400, "invalid file path"},
      {"two folders", zipURL({"/tree/a.txt", "/tree/sub/deeper"}), 400, "entries to zip must be in one folder"},
      {"the root beside an entry", zipURL({"/", "/tree"}), 400, "entries to zip must be in one folder"},
      {"missing", zipURL({"/tree/nope"}), 404, ""},
      {"a missing one among others", zipURL({"/tree/a.txt", "/tree/nope"}), 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Response r = Fetch(port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    if (c.error.empty()) {
      EXPECT_FALSE(errorOf(r).empty());
    } else {
      EXPECT_EQ(errorOf(r), c.error);
    }
  }
}

TEST_F(ZipDownload, RangesAreSlicesOfTheWholeAndResumeWithIfRange) {
  Response whole = Fetch(port(), "GET", zipURL({"/tree"}));
  ASSERT_EQ(whole.status, 200);
  const std::string etag = whole.Header("ETag");
  const size_t n = whole.body.size();
  const size_t half = n / 2;

  // A browser's resume: the first half, then the rest with If-Range.
  Response first = Fetch(port(), "GET", zipURL({"/tree"}), {{"Range", "bytes=0-" + std::to_string(half - 1)}});
  ASSERT_EQ(first.status, 206);
  EXPECT_EQ(first.Header("Content-Range"), "bytes 0-" + std::to_string(half - 1) + "/" + std::to_string(n));
  Response rest = Fetch(port(), "GET", zipURL({"/tree"}),
                        {{"Range", "bytes=" + std::to_string(half) + "-"}, {"If-Range", etag}});
  ASSERT_EQ(rest.status, 206);
  EXPECT_EQ(rest.Header("Content-Length"), std::to_string(n - half));
  EXPECT_TRUE(first.body + rest.body == whole.body);

  // Slices that start and end in every kind of record.
  for (auto [a, b] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 100}, {n - 22, n - 1}, {n - 1, n - 1},
                                                            {40, n - 30}, {1 << 20, (2 << 20) + 5}}) {
    Response r = Fetch(port(), "GET", zipURL({"/tree"}),
                       {{"Range", "bytes=" + std::to_string(a) + "-" + std::to_string(b)}});
    ASSERT_EQ(r.status, 206) << a << "-" << b;
    EXPECT_TRUE(r.body == whole.body.substr(a, b - a + 1)) << a << "-" << b;
  }
  Response suffix = Fetch(port(), "GET", zipURL({"/tree"}), {{"Range", "bytes=-100"}});
  EXPECT_TRUE(suffix.body == whole.body.substr(n - 100));

  // curl's own resume of a partial file.
  const std::string part = scratch_ / "resume.zip";
  WriteFile(part, whole.body.substr(0, half));
  auto [cc, cout] = zipcheck::Run("curl -sS -f -C - -o " + zipcheck::Quote(part) + " " +
                                  zipcheck::Quote("http://127.0.0.1:" + std::to_string(port()) + zipURL({"/tree"})));
  EXPECT_EQ(cc, 0) << cout;
  EXPECT_TRUE(testsupport::ReadFile(part) == whole.body);

  // Not ranges of this archive, or not one range: the whole archive.
  struct Whole {
    const char* what;
    testsupport::Headers h;
  };
  for (const Whole& w : std::vector<Whole>{
           {"a stale ETag", {{"Range", "bytes=10-"}, {"If-Range", "\"zip-other\""}}},
           {"a date", {{"Range", "bytes=10-"}, {"If-Range", "Sat, 02 Jan 2027 10:00:00 GMT"}}},
           {"several ranges", {{"Range", "bytes=0-1,5-9"}}},
           {"a value that does not parse", {{"Range", "bytes=x-"}}},
       }) {
    Response r = Fetch(port(), "GET", zipURL({"/tree"}), w.h);
    EXPECT_EQ(r.status, 200) << w.what;
    EXPECT_TRUE(r.body == whole.body) << w.what;
  }
  Response past = Fetch(port(), "GET", zipURL({"/tree"}), {{"Range", "bytes=" + std::to_string(n) + "-"}});
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.Header("Content-Range"), "bytes */" + std::to_string(n));

  // A changed tree is another archive: its ETag differs, so a resume with
  // the old one gets the whole new archive.
  WriteFile((files() / "tree/a.txt").string(), "changed\n");
  Response changed = Fetch(port(), "GET", zipURL({"/tree"}),
                           {{"Range", "bytes=" + std::to_string(half) + "-"}, {"If-Range", etag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), etag);
}

TEST_F(ZipDownload, TheWholeTreeFromTheRoot) {
  Response r = Fetch(port(), "GET", zipURL({"/"}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"files.zip\"; filename*=UTF-8''files.zip");
  const std::string path = scratch_ / "root.zip";
  WriteFile(path, r.body);
  // Other tests of the suite may have left files beside "tree"; the root
  // archive holds whatever is there.
  std::vector<std::string> names;
  for (auto it = stdfs::recursive_directory_iterator(files()); it != stdfs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) continue;
    std::string rel = stdfs::relative(it->path(), files()).string();
    names.push_back(it->is_directory() ? rel + "/" : rel);
  }
  zipcheck::CheckWithReaders(path, files().string(), names, scratch_.Path());
}

// A client that goes away mid-archive leaves nothing behind: the CRC
// worker is stopped and joined, every file it or the reply opened closed.
TEST_F(ZipDownload, AClientThatGoesAwayLeavesNoThreadOrFile) {
  for (int i = 0; i < 8; i++) {
    WriteFile((files() / "tree/many" / (std::to_string(i) + ".bin")).string(),
              testsupport::RandomBytes(8 << 20, 20 + unsigned(i)));
  }
  auto settle = [&](int threads, int fds) {
    for (int i = 0; i < 300; ++i) {  // up to 6 s
      if (srv_->ThreadCount() <= threads && srv_->FdCount() <= fds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int threads0 = srv_->ThreadCount(), fds0 = srv_->FdCount();
  for (const char* range : {"", "bytes=5000000-", "bytes=-100"}) {
    SCOPED_TRACE(range);
    for (int round = 0; round < 3; ++round) {
      testsupport::Connection c(port());
      ASSERT_TRUE(c.Connected());
      std::string req = "GET " + zipURL({"/tree"}) + " HTTP/1.1\r\nHost: x\r\n";
      if (*range) req += std::string("Range: ") + range + "\r\n";
      ASSERT_TRUE(c.SendRaw(req + "\r\n"));
      std::string got = c.ReadAtLeast(50, testsupport::kLongReplyMs);
      EXPECT_EQ(got.rfind(*range ? "HTTP/1.1 206" : "HTTP/1.1 200", 0), 0u) << got.substr(0, 100);
      c.Reset();  // as a client that crashed
    }
    EXPECT_TRUE(settle(threads0, fds0)) << "threads " << srv_->ThreadCount() << " (was " << threads0 << "), fds "
                                        << srv_->FdCount() << " (was " << fds0 << ")";
  }
  EXPECT_EQ(Fetch(port(), "GET", zipURL({"/tree/a.txt"})).status, 200);
}

// A member that changes while the archive is on its way cannot be sent as
// laid out: the reply ends early (the connection closes) rather than pass a
// wrong archive off as whole.
TEST_F(ZipDownload, AFileThatChangesMidArchiveCutsTheReply) {
  WriteFile((files() / "tree/sub/shrinks.bin").string(), testsupport::RandomBytes(48 << 20, 30));
  testsupport::Connection c(port());
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.SendRaw("GET " + zipURL({"/tree/sub"}) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = c.ReadAtLeast(300000, testsupport::kLongReplyMs);
  ASSERT_EQ(::truncate((files() / "tree/sub/shrinks.bin").c_str(), 1 << 20), 0);
  got += c.ReadUntilClose(testsupport::kLongReplyMs);
  Response head;
  const size_t bodyAt = testsupport::ParseHead(got, &head);
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(head.status, 200);
  EXPECT_LT((long long)(got.size() - bodyAt), std::stoll(head.Header("Content-Length")));
}

// Without the administrator's session the route is closed, as the file
// routes are.
TEST(ZipAccess, NeedsTheAdministrator) {
  testsupport::TestServer s;
  testsupport::ServerOptions o;
  o.env = {{"TOKENSECRET", "it-zip-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  WriteFile(s.Root() + "/files/a.txt", "a");
  Response anon = s.Request("GET", "/v1/fs/zip?fp=/a.txt");
  EXPECT_EQ(anon.status, 401);
  Response login = s.Request("POST", "/v1/users/login", {},
                             boost::json::serialize(boost::json::object{{"user", "root"}, {"pwd", "rootpwd"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string c = login.Header("Set-Cookie");
  Response admin = s.Request("GET", "/v1/fs/zip?fp=/a.txt", {{"Cookie", c.substr(0, c.find(';'))}});
  EXPECT_EQ(admin.status, 200) << admin.body;
  EXPECT_EQ(admin.Header("Content-Type"), "application/zip");
}

}  // namespace
