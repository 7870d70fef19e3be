// The file and folder endpoints against the real server.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <functional>
#include <regex>
#include <thread>

#include "tests/support/suite_server.h"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using testsupport::Fetch;
using testsupport::ReadFile;
using testsupport::Response;
using testsupport::SendJson;
using testsupport::UrlEncode;
using testsupport::WriteFile;

namespace {

class FilesIT : public testsupport::SuiteServer {
 protected:
  void SetUp() override {
    // Each test starts from an empty "files".
    std::error_code ec;
    stdfs::remove_all(files(), ec);
    stdfs::create_directories(files());
  }
  static json::value parse(const Response& r) { return json::parse(r.body); }
  Response get(const std::string& path, const std::string& key, const std::string& value) {
    return Fetch(port(), "GET", path + "?" + key + "=" + UrlEncode(value));
  }
  Response del(const std::string& fp) { return Fetch(port(), "DELETE", "/v1/fs/files?fp=" + UrlEncode(fp)); }
  Response mkdir(const std::string& body) { return SendJson(port(), "POST", "/v1/fs/dirs", body); }
  Response move(const std::string& body) { return SendJson(port(), "PATCH", "/v1/fs/files/move", body); }
  std::vector<std::string> names(const Response& r) {
    std::vector<std::string> out;
    const json::value v = parse(r);
    for (const auto& e : v.as_object().at("metadatas").as_array()) {
      out.emplace_back(e.as_object().at("name").as_string());
    }
    return out;
  }
};

const std::regex kRFC3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d*[1-9])?(Z|[+-]\d{2}:\d{2}))");

}  // namespace

TEST_F(FilesIT, RefusalsOfQueriesAndBodies) {
  struct Case {
    const char* what;
    Response r;
    int status;
    std::string msg;  // empty: any decoder message
  };
  std::vector<Case> cases;
  cases.push_back({"metadata without fp", Fetch(port(), "GET", "/v1/fs/metadata"), 400, "invalid file path"});
  cases.push_back({"metadata empty fp", Fetch(port(), "GET", "/v1/fs/metadata?fp="), 400, "invalid file path"});
  cases.push_back({"list without dp", Fetch(port(), "GET", "/v1/fs/dirs"), 402, "incorrect path name"});
  cases.push_back({"list with fp not dp", Fetch(port(), "GET", "/v1/fs/dirs?fp=/"), 402, "incorrect path name"});
  cases.push_back({"delete without fp", Fetch(port(), "DELETE", "/v1/fs/files"), 400, "invalid file path"});
  cases.push_back({"mkdir null", mkdir("null"), 400, ""});
  cases.push_back({"mkdir bad json", mkdir("{\"path\":"), 400, ""});
  cases.push_back({"mkdir wrong type", mkdir("{\"path\":5}"), 400, ""});
  cases.push_back({"mkdir empty body", mkdir(""), 400, "EOF"});
  cases.push_back({"move null", move("null"), 400, ""});
  cases.push_back({"move bad json", move("[1,"), 400, ""});
  cases.push_back({"move wrong type", move("{\"oldPath\":true}"), 400, ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_EQ(c.r.Header("content-type"), "application/json; charset=utf-8");
    std::string msg = errorOf(c.r);
    if (!c.msg.empty()) {
      EXPECT_EQ(msg, c.msg);
    } else {
      EXPECT_FALSE(msg.empty());
    }
  }
  EXPECT_FALSE(stdfs::exists(files() / "5"));
}

TEST_F(FilesIT, FileSystemFailuresAnswer500WithTheirMessage) {
  WriteFile(files() / "f", "x");
  WriteFile(files() / "d" / "y", "y");
  struct Case {
    const char* what;
    Response r;
  } cases[] = {
      {"metadata below a file", get("/v1/fs/metadata", "fp", "f/x")},
      {"list below a file", get("/v1/fs/dirs", "dp", "f/x")},
      {"mkdir below a file", mkdir(R"({"path":"f/x"})")},
      {"move source below a file", move(R"({"oldPath":"f/x","newPath":"z"})")},
      {"move target not checkable", move(R"({"oldPath":"d/y","newPath":"f/x"})")},
      {"delete below a file", del("f/sub")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r.status, 500);
    std::string msg = errorOf(c.r);
    EXPECT_NE(msg.find("Not a directory"), std::string::npos) << msg;
    EXPECT_NE(msg.find("files/"), std::string::npos) << "names the storage path: " << msg;
  }
  EXPECT_EQ(ReadFile(files() / "d" / "y"), "y");
}

TEST_F(FilesIT, MetadataOfRootFileAndMissing) {
  WriteFile(files() / "a" / "x.txt", "hello");
  Response root = get("/v1/fs/metadata", "fp", "/");
  ASSERT_EQ(root.status, 200) << root.body;
  auto o = parse(root).as_object();
  EXPECT_EQ(o.at("name").as_string(), "files");
  EXPECT_TRUE(o.at("isDir").as_bool());

  Response f = get("/v1/fs/metadata", "fp", "a/x.txt");
  ASSERT_EQ(f.status, 200);
  // Keys in record order.
  EXPECT_TRUE(f.body.rfind("{\"name\":\"x.txt\",\"size\":5,\"modTime\":\"", 0) == 0) << f.body;
  auto fo = parse(f).as_object();
  EXPECT_FALSE(fo.at("isDir").as_bool());
  std::string mt(fo.at("modTime").as_string());
  EXPECT_TRUE(std::regex_match(mt, kRFC3339)) << mt;
  EXPECT_EQ(f.body.find(",\"isDir\":false}"), f.body.size() - 15);

  Response missing = get("/v1/fs/metadata", "fp", "nope/none.txt");
  EXPECT_EQ(missing.status, 500);
  std::string msg = errorOf(missing);
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;
  EXPECT_NE(msg.find("files/nope/none.txt"), std::string::npos) << msg;
}

// Times past 2262 do not fit a nanosecond clock but are real file times.
TEST_F(FilesIT, ModificationTimesFarAhead) {
  WriteFile(files() / "far.txt", "x");
  const std::string p = (files() / "far.txt").string();
  struct timespec ts[2] = {{13574606400LL, 500000000}, {13574606400LL, 500000000}};  // 2400-02-29T12:00:00.5Z
  struct stat st;
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0 || ::stat(p.c_str(), &st) != 0 ||
      st.st_mtim.tv_sec != ts[1].tv_sec) {
    GTEST_SKIP() << "this file system does not keep such times";
  }
  for (const auto& r : {get("/v1/fs/metadata", "fp", "far.txt"), get("/v1/fs/dirs", "dp", "/")}) {
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("\"modTime\":\"2400-"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(":00.5"), std::string::npos) << r.body;
  }
}

TEST_F(FilesIT, ListingsAreSortedBytewiseAndEmptyIsAnArray) {
  for (const char* n : {"b.txt", "a", "B", "_z", "A1", "ä"}) WriteFile(files() / "d" / n, "x");
  stdfs::create_directories(files() / "d" / "C-dir");
  Response r = get("/v1/fs/dirs", "dp", "/d");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(names(r), (std::vector<std::string>{"A1", "B", "C-dir", "_z", "a", "b.txt", "ä"}));
  const json::value listed = parse(r);
  for (const auto& e : listed.as_object().at("metadatas").as_array()) {
    auto o = e.as_object();
    EXPECT_EQ(o.at("isDir").as_bool(), o.at("name").as_string() == "C-dir");
    EXPECT_TRUE(std::regex_match(std::string(o.at("modTime").as_string()), kRFC3339));
  }

  stdfs::create_directories(files() / "empty");
  Response e = get("/v1/fs/dirs", "dp", "empty");
  EXPECT_EQ(e.status, 200);
  EXPECT_EQ(e.body, "{\"metadatas\":[]}");

  Response root = get("/v1/fs/dirs", "dp", "/");
  EXPECT_EQ(names(root), (std::vector<std::string>{"d", "empty"}));

  EXPECT_EQ(get("/v1/fs/dirs", "dp", "/d/b.txt").status, 500) << "a file is not a folder";
  EXPECT_EQ(get("/v1/fs/dirs", "dp", "/missing").status, 500);
}

TEST_F(FilesIT, MkdirCreatesParentsAndAcceptsExisting) {
  EXPECT_EQ(mkdir("{\"path\":\"a/b/c\"}").body, "{\"msg\":\"OK\"}");
  EXPECT_TRUE(stdfs::is_directory(files() / "a" / "b" / "c"));
  Response again = mkdir("{\"PATH\":\"a/b/c\"}");  // keys match without case
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(mkdir("{}").status, 200);
  EXPECT_EQ(mkdir("{\"other\":1}").status, 200);
  EXPECT_EQ(names(get("/v1/fs/dirs", "dp", "/")), (std::vector<std::string>{"a"}));

  WriteFile(files() / "f", "x");
  Response blocked = mkdir("{\"path\":\"f/sub\"}");
  EXPECT_EQ(blocked.status, 500);
  EXPECT_FALSE(errorOf(blocked).empty());
}

TEST_F(FilesIT, MoveRenamesOnceAndNeverReplaces) {
  WriteFile(files() / "a" / "x.txt", "X");
  WriteFile(files() / "a" / "other.txt", "O");
  stdfs::create_directories(files() / "b");

  Response onto = move(R"({"oldPath":"a/x.txt","newPath":"a/other.txt"})");
  EXPECT_EQ(onto.status, 400);
  EXPECT_EQ(errorOf(onto), "file already exists");
  Response ontoDir = move(R"({"oldPath":"a/x.txt","newPath":"/b"})");
  EXPECT_EQ(errorOf(ontoDir), "file already exists");
  EXPECT_EQ(ReadFile(files() / "a" / "x.txt"), "X");
  EXPECT_EQ(ReadFile(files() / "a" / "other.txt"), "O");

  EXPECT_EQ(move(R"({"oldPath":"a/none","newPath":"b/none"})").status, 500);
  EXPECT_EQ(move(R"({"oldPath":"a/x.txt","newPath":"nodir/y.txt"})").status, 500);
  EXPECT_FALSE(stdfs::exists(files() / "nodir")) << "no parent folders are made";
  EXPECT_EQ(move(R"({"oldPath":"a","newPath":"a/inside"})").status, 500);

  Response ok = move(R"({"oldPath":"a/x.txt","newPath":"b/y.txt"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"msg\":\"OK\"}");
  EXPECT_EQ(ReadFile(files() / "b" / "y.txt"), "X");
  EXPECT_FALSE(stdfs::exists(files() / "a" / "x.txt"));
}

// A download leaves the file open in the file system's cache. Once the file
// is deleted or moved, its name is free: Metadata says so and a Move may
// take the name.
TEST_F(FilesIT, NamesFreedAfterADownloadAreFree) {
  WriteFile(files() / "gone.txt", "old");
  WriteFile(files() / "other.txt", "other");
  WriteFile(files() / "away.txt", "away");
  for (const char* fp : {"gone.txt", "away.txt"}) ASSERT_EQ(get("/v1/fs/files", "fp", fp).status, 200);
  ASSERT_EQ(del("gone.txt").status, 200);
  ASSERT_EQ(move(R"({"oldPath":"away.txt","newPath":"there.txt"})").status, 200);
  for (const char* fp : {"gone.txt", "away.txt"}) {
    Response md = get("/v1/fs/metadata", "fp", fp);
    EXPECT_EQ(md.status, 500) << fp << ": " << md.body;
    EXPECT_EQ(get("/v1/fs/files", "fp", fp).status, 404) << fp;
  }
  Response mv = move(R"({"oldPath":"other.txt","newPath":"gone.txt"})");
  EXPECT_EQ(mv.status, 200) << mv.body;
  EXPECT_EQ(ReadFile(files() / "gone.txt"), "other");
  Response md = get("/v1/fs/metadata", "fp", "gone.txt");
  ASSERT_EQ(md.status, 200);
  EXPECT_EQ(parse(md).as_object().at("size").as_int64(), 5);
}

TEST_F(FilesIT, DeleteFilesFoldersAndTheRoot) {
  WriteFile(files() / "d" / "e" / "f.txt", "x");
  WriteFile(files() / "keep.txt", "k");
  EXPECT_EQ(del("/nothing-here").status, 200);
  EXPECT_EQ(del("d").status, 200);
  EXPECT_FALSE(stdfs::exists(files() / "d"));
  EXPECT_TRUE(stdfs::exists(files() / "keep.txt"));

  Response gone = del("/");
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(stdfs::exists(files())) << "the root of the user's files itself goes";
  EXPECT_EQ(get("/v1/fs/dirs", "dp", "/").status, 500);
  EXPECT_EQ(get("/v1/fs/metadata", "fp", "/").status, 500);
  EXPECT_EQ(mkdir("{\"path\":\"/\"}").status, 200);
  Response back = get("/v1/fs/dirs", "dp", "/");
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, "{\"metadatas\":[]}");
}

// Deletes that meet in one folder tree: whichever removes an entry first,
// the others find it gone, which is what they were asked for.
TEST_F(FilesIT, DeletesThatOverlapAllSucceed) {
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 20; ++i) {
      const auto sub = files() / "tree" / std::to_string(i);
      for (int j = 0; j < 40; ++j) WriteFile(sub / std::to_string(j), "x");
    }
    // The same folder several times over, and entries inside it.
    const std::vector<std::string> targets = {"tree", "tree", "tree", "/tree/3", "tree/7/1", "tree/11"};
    std::vector<int> statuses(targets.size());
    std::vector<std::string> bodies(targets.size());
    std::vector<std::thread> ts;
    for (size_t k = 0; k < targets.size(); ++k) {
      ts.emplace_back([&, k] {
        Response r = del(targets[k]);
        statuses[k] = r.status;
        bodies[k] = r.body;
      });
    }
    for (auto& t : ts) t.join();
    for (size_t k = 0; k < targets.size(); ++k) {
      EXPECT_EQ(statuses[k], 200) << "round " << round << " " << targets[k] << " " << bodies[k];
    }
    EXPECT_FALSE(stdfs::exists(files() / "tree"));
  }
}

TEST_F(FilesIT, ClientPathsStayUnderFiles) {
  const stdfs::path outside = root().parent_path() / "etc";
  EXPECT_EQ(mkdir("{\"path\":\"../../etc\"}").status, 200);
  EXPECT_TRUE(stdfs::is_directory(files() / "etc"));
  EXPECT_FALSE(stdfs::exists(outside));
  EXPECT_FALSE(stdfs::exists(root() / "etc"));
  auto md = parse(get("/v1/fs/metadata", "fp", "../../etc")).as_object();
  EXPECT_EQ(md.at("name").as_string(), "etc");

  WriteFile(root() / "secret.txt", "s");  // beside "files", not in it
  EXPECT_EQ(move(R"({"oldPath":"../secret.txt","newPath":"mine.txt"})").status, 500);
  EXPECT_EQ(del("../secret.txt").status, 200);
  EXPECT_TRUE(stdfs::exists(root() / "secret.txt"));
  EXPECT_EQ(del("../../").status, 200);  // that is "files" itself
  EXPECT_TRUE(stdfs::exists(root() / "secret.txt"));
  EXPECT_TRUE(stdfs::exists(root() / "uploadings"));
}

// A NUL byte would cut the storage path short where it meets the operating
// system: "\0x" would name "files" itself, and a Delete would empty it.
TEST_F(FilesIT, NulInAClientPathIsRefusedNotCutShort) {
  WriteFile(files() / "keep.txt", "k");
  stdfs::create_directories(files() / "a");
  const std::string nul("\0x", 2);
  const std::string jnul = "\\u0000x";
  struct Case {
    const char* what;
    std::function<Response()> call;
  };
  const std::vector<Case> cases = {
      {"metadata", [&] { return get("/v1/fs/metadata", "fp", nul); }},
      {"list", [&] { return get("/v1/fs/dirs", "dp", "a/" + nul); }},
      {"download", [&] { return get("/v1/fs/files", "fp", "keep.txt" + nul); }},
      {"delete", [&] { return del(nul); }},
      {"delete in a folder", [&] { return del("a/" + nul); }},
      {"mkdir", [&] { return mkdir("{\"path\":\"a" + jnul + "\"}"); }},
      {"move from", [&] { return move("{\"oldPath\":\"keep.txt" + jnul + "\",\"newPath\":\"n.txt\"}"); }},
      {"move to", [&] { return move("{\"oldPath\":\"keep.txt\",\"newPath\":\"n.txt" + jnul + "\"}"); }},
  };
  for (const auto& c : cases) {
    Response r = c.call();
    EXPECT_EQ(r.status, 500) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find("Invalid argument"), std::string::npos) << c.what << ": " << r.body;
    EXPECT_TRUE(stdfs::exists(files() / "keep.txt")) << c.what;
    EXPECT_TRUE(stdfs::is_directory(files() / "a")) << c.what;
  }
  EXPECT_FALSE(stdfs::exists(files() / "n.txt"));
}

TEST_F(FilesIT, CopyIsNotImplementedAndLogsNoError) {
  WriteFile(files() / "a.txt", "x");
  for (const std::string body : {"", "null", "{\"oldPath\":\"a.txt\",\"newPath\":\"b.txt\"}", "garbage"}) {
    Response r = SendJson(port(), "PATCH", "/v1/fs/files/copy", body);
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "{\"msg\":\"Not Implemented\"}");
  }
  EXPECT_FALSE(stdfs::exists(files() / "b.txt"));
  // The access log writes a moment after each reply: wait for all four
  // lines, then look at what follows the first.
  std::string log;
  for (int waited = 0; waited < 5000; waited += 10) {
    log = srv_->Stdout();
    size_t n = 0;
    for (size_t at = log.find("/v1/fs/files/copy"); at != std::string::npos; at = log.find("/v1/fs/files/copy", at + 1)) n++;
    if (n >= 4) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(log.rfind("/v1/fs/files/copy"), std::string::npos) << log;
  std::string tail = log.substr(log.find("/v1/fs/files/copy"));
  EXPECT_EQ(tail.find("Error #"), std::string::npos) << tail;
}
