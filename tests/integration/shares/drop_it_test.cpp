// Upload links: announcing and sending files, free names for taken ones,
// the limits, what an upload link refuses, confinement, and a drop that
// resumes after the server restarted in its middle.
#include "tests/integration/shares/share_fixture.h"

namespace sharetest {
namespace {

std::string pathOf(const Response& r) {
  auto v = JsonOf(r);
  return v.is_object() && v.as_object().contains("path") ? std::string(v.at("path").as_string()) : "<" + r.body + ">";
}

TEST_F(ShareIT, DropReceivesFilesAndNeverOverwrites) {
  Put("inbox/report.pdf", "the administrator's own");
  const std::string id = Create({{"path", "/inbox"}, {"kind", "upload"}});
  auto info = JsonOf(Get("/v1/s/" + id));
  EXPECT_EQ(info.at("kind"), "upload");
  EXPECT_EQ(info.at("isDir"), true);

  // A taken name, a name being dropped right now, and a fresh one.
  Response a = Announce(id, "report.pdf", 4);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(pathOf(a), "report (1).pdf");
  Response b = Announce(id, "report.pdf", 3);
  EXPECT_EQ(pathOf(b), "report (2).pdf") << "an unfinished drop holds its name";
  Response c = Announce(id, "sub/dir/.hidden", 2);
  EXPECT_EQ(pathOf(c), "sub/dir/.hidden");
  Response d = Announce(id, "sub/dir/.hidden", 2);
  EXPECT_EQ(pathOf(d), "sub/dir/.hidden (1)") << "a leading dot starts no extension";

  EXPECT_EQ(Chunk(id, "report (1).pdf", "ab", 0).status, 200);
  Response st = Get("/v1/s/" + id + "/files/chunks?fp=" + Q("report (1).pdf"));
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(JsonOf(st).at("uploaded"), 2);
  EXPECT_EQ(JsonOf(st).at("fileSize"), 4);
  EXPECT_EQ(Chunk(id, "report (1).pdf", "zz", 1).status, 500) << "offset other than the count";
  Response last = Chunk(id, "report (1).pdf", "cd", 2);
  EXPECT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(JsonOf(last).at("uploaded"), 4);
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report (1).pdf").string()), "abcd");
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report.pdf").string()), "the administrator's own");
  EXPECT_EQ(Chunk(id, "sub/dir/.hidden", "hi", 0).status, 200);
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "sub" / "dir" / ".hidden").string()), "hi");
  EXPECT_EQ(Get("/v1/s/" + id + "/files/chunks?fp=" + Q("report (1).pdf")).status, 404) << "finished";
  // An empty file is finished by an empty chunk, as an upload is.
  Response e = Announce(id, "empty.txt", 0);
  EXPECT_EQ(Chunk(id, pathOf(e), "", 0).status, 200);
  EXPECT_TRUE(std::filesystem::exists(Files() / "inbox" / "empty.txt"));

  json::object l = Listed(id);
  EXPECT_EQ(l.at("uploadedFiles"), 5);
  EXPECT_EQ(l.at("uploadedBytes"), 4 + 3 + 2 + 2 + 0);
  // The administrator's unfinished uploads are the administrator's alone.
  // (An administrator who never uploaded has no records at all: 500.)
  Response mine = srv.Request("GET", "/v1/fs/uploadings", {{"Cookie", admin}});
  EXPECT_EQ(mine.body.find("report"), std::string::npos) << mine.body;
}

TEST_F(ShareIT, ANameTakenWhileTheDropRanGivesWayToTheNextFreeVariant) {
  std::filesystem::create_directories(Files() / "inbox");
  const std::string id = Create({{"path", "/inbox"}, {"kind", "upload"}});
  ASSERT_EQ(pathOf(Announce(id, "report.pdf", 6)), "report.pdf");
  ASSERT_EQ(pathOf(Announce(id, "report.pdf", 4)), "report (1).pdf");
  ASSERT_EQ(Chunk(id, "report.pdf", "abc", 0).status, 200);
  // Meanwhile the administrator makes the chosen name and the next
  // variant; the other unfinished drop holds "(1)".
  Put("inbox/report.pdf", "the administrator's own");
  Put("inbox/report (2).pdf", "the administrator's second");
  Response last = Chunk(id, "report.pdf", "def", 3);
  ASSERT_EQ(last.status, 200) << last.body;
  EXPECT_EQ(pathOf(last), "report (3).pdf");
  EXPECT_EQ(JsonOf(last).at("uploaded"), 6);
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report (3).pdf").string()), "abcdef");
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report.pdf").string()), "the administrator's own");
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report (2).pdf").string()), "the administrator's second");
  EXPECT_EQ(Get("/v1/s/" + id + "/files/chunks?fp=" + Q("report.pdf")).status, 404) << "finished";

  // A variant taken in turn counts from the name it was made of; an empty
  // file's only chunk finishes it the same way.
  Put("inbox/report (1).pdf", "taken too");
  Response second = Chunk(id, "report (1).pdf", "wxyz", 0);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(pathOf(second), "report (4).pdf");
  EXPECT_EQ(testsupport::ReadFile((Files() / "inbox" / "report (4).pdf").string()), "wxyz");
  ASSERT_EQ(pathOf(Announce(id, "empty.txt", 0)), "empty.txt");
  Put("inbox/empty.txt", "");
  Response empty = Chunk(id, "empty.txt", "", 0);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(pathOf(empty), "empty (1).txt");
  EXPECT_TRUE(std::filesystem::exists(Files() / "inbox" / "empty (1).txt"));
  EXPECT_EQ(Listed(id).at("uploadedFiles"), 3);
}

TEST_F(ShareIT, DropLimitsRefuseWithAMessage) {
  std::filesystem::create_directories(Files() / "in");
  const std::string files = Create({{"path", "/in"}, {"kind", "upload"}, {"maxFiles", 2}});
  const std::string bytes = Create({{"path", "/in"}, {"kind", "upload"}, {"maxBytes", 10}});
  EXPECT_EQ(Announce(files, "a", 1).status, 200);
  EXPECT_EQ(Announce(files, "b", 1).status, 200);
  Response third = Announce(files, "c", 1);
  EXPECT_EQ(third.status, 403);
  EXPECT_NE(ErrorOf(third).find("no more files"), std::string::npos);

  EXPECT_EQ(Announce(bytes, "x", 6).status, 200);
  Response over = Announce(bytes, "y", 5);
  EXPECT_EQ(over.status, 403);
  EXPECT_NE(ErrorOf(over).find("no more bytes"), std::string::npos);
  EXPECT_EQ(Announce(bytes, "y", 4).status, 200) << "what fits still goes in";
  EXPECT_EQ(Announce(bytes, "z", -1).status, 400);
  // A file that would leave less than 5% of the disk free: 507, whatever
  // the link allows.
  const std::string open = Create({{"path", "/in"}, {"kind", "upload"}});
  Response full = Announce(open, "huge.iso", int64_t{1} << 60);
  EXPECT_EQ(full.status, 507) << full.body;
  EXPECT_NE(ErrorOf(full).find("free space"), std::string::npos);
  EXPECT_EQ(Listed(open).at("uploadedFiles"), 0) << "a refused file takes no allowance";
  EXPECT_EQ(Listed(bytes).at("uploadedBytes"), 10);
}

TEST_F(ShareIT, UploadLinksShowNothingAndDownloadLinksTakeNothing) {
  Put("box/existing.txt", "private");
  const std::string up = Create({{"path", "/box"}, {"kind", "upload"}});
  const std::string down = Create({{"path", "/box"}, {"kind", "download"}});
  for (const std::string& t : {"/v1/s/" + up + "/files?fp=existing.txt", "/v1/s/" + up + "/dirs?dp="}) {
    Response r = Get(t);
    EXPECT_EQ(r.status, 403) << t;
    EXPECT_EQ(r.body.find("private"), std::string::npos);
  }
  EXPECT_EQ(Announce(down, "new.txt", 1).status, 403);
  EXPECT_EQ(Chunk(down, "new.txt", "x", 0).status, 403);
  EXPECT_EQ(Get("/v1/s/" + down + "/files/chunks?fp=new.txt").status, 403);
  EXPECT_FALSE(std::filesystem::exists(Files() / "box" / "new.txt"));
}

TEST_F(ShareIT, DropPathsStayInsideTheSharedFolder) {
  std::filesystem::create_directories(Files() / "drop");
  std::filesystem::create_directories(Files() / "elsewhere");
  std::filesystem::create_symlink("../elsewhere", Files() / "drop" / "link");
  const std::string id = Create({{"path", "/drop"}, {"kind", "upload"}, {"password", "pw"}});
  EXPECT_EQ(Announce(id, "a.txt", 1).status, 401) << "locked";
  const std::string cookie = CookiePair(Unlock(id, "pw").Header("Set-Cookie"));
  struct Case {
    const char* name;
    std::string path;
    int status;
  } cases[] = {
      {"dot-dot", "../escape.txt", 400},
      {"dot-dot deeper", "a/../../escape.txt", 400},
      {"backslash", "..\\escape.txt", 400},
      {"NUL", std::string("a\0b", 3), 400},
      {"the folder itself", "/", 400},
      {"through a link out", "link/escape.txt", 403},
      {"through a link out, deeper", "link/new/escape.txt", 403},
  };
  for (const Case& c : cases) {
    Response r = Announce(id, c.path, 1, cookie);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(Chunk(id, c.path, "x", 0, cookie).status, c.status) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(Files() / "elsewhere"));
  Response abs = Announce(id, "/abs.txt", 1, cookie);
  EXPECT_EQ(pathOf(abs), "abs.txt") << "a leading slash is the link's folder";
  EXPECT_EQ(Chunk(id, "abs.txt", "x", 0, cookie).status, 200);
  EXPECT_TRUE(std::filesystem::exists(Files() / "drop" / "abs.txt"));
}

TEST_F(ShareIT, ADropResumesAfterARestartAndRevokingDropsUnfinishedOnes) {
  std::filesystem::create_directories(Files() / "in");
  const std::string id = Create({{"path", "/in"}, {"kind", "upload"}});
  std::string data(300000, 'q');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);
  ASSERT_EQ(pathOf(Announce(id, "big.bin", static_cast<int64_t>(data.size()))), "big.bin");
  ASSERT_EQ(Chunk(id, "big.bin", data.substr(0, 100000), 0).status, 200);
  Restart();
  Response st = Get("/v1/s/" + id + "/files/chunks?fp=big.bin");
  ASSERT_EQ(st.status, 200) << st.body << "\n" << srv.Stdout();
  const int64_t from = JsonOf(st).at("uploaded").as_int64();
  EXPECT_EQ(from, 100000);
  EXPECT_EQ(Chunk(id, "big.bin", data.substr(from), from).status, 200);
  EXPECT_EQ(testsupport::ReadFile((Files() / "in" / "big.bin").string()), data);

  // An unfinished drop of a revoked link leaves nothing behind.
  ASSERT_EQ(Announce(id, "half.bin", 10).status, 200);
  ASSERT_EQ(Chunk(id, "half.bin", "12345", 0).status, 200);
  ASSERT_EQ(Revoke(id).status, 200);
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(srv.Root()) / "uploadings"));
  EXPECT_EQ(Chunk(id, "half.bin", "67890", 5).status, 404);
}

}  // namespace
}  // namespace sharetest
