// Symbolic links planted inside the storage root and inside ../public,
// against the real server: no request reaches or changes anything outside
// through them, the database file and the upload folder are no client
// paths, and links that stay inside keep working.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::ErrorOf;
using testsupport::ReadFile;
using testsupport::Response;
using testsupport::UrlEncode;
using testsupport::WriteFile;

constexpr const char* kSecret = "SECRET-OUTSIDE-THE-ROOT";
constexpr const char* kVictim = "VICTIM-OUTSIDE-THE-ROOT";
constexpr const char* kPending = "PENDING-BYTES";  // the first chunk of an unfinished upload
constexpr const char* kPendingB64 = "UEVORElORy1CWVRFUw==";
constexpr const char* kPlantedB64 = "cGxhbnRlZA==";  // "planted", 7 bytes
// What the file system says when it does not follow a link.
constexpr const char* kRefusal = "symbolic link leads outside its top folder";

// Every file below `dir` with its content; folders and links by kind.
std::map<std::string, std::string> snapshot(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = stdfs::relative(it->path(), dir).string();
    if (it->is_symlink()) {
      out[rel] = "link to " + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = ReadFile(it->path().string());
    }
  }
  return out;
}

class LinksIT : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ServerOptions opts;
    opts.config = R"({"users":{"enableAuth":false}})";
    opts.env = {{"TOKENSECRET", "links-test-secret"}};
    ASSERT_TRUE(srv_.Start(opts)) << srv_.LastError();
    root_ = srv_.Root();
    files_ = root_ / "files";
    outside_ = stdfs::path(srv_.TmpDir()) / "outside";
    pub_ = srv_.PublicDir();

    WriteFile((outside_ / "secret.txt").string(), kSecret);
    WriteFile((outside_ / "dir" / "victim.txt").string(), kVictim);
    WriteFile((outside_ / "dir" / "index.html").string(), kSecret);
    WriteFile((files_ / "real.txt").string(), "real");
    WriteFile((files_ / "sub" / "in.txt").string(), "in");

    // An unfinished upload: its temporary file holds the first chunk.
    ASSERT_EQ(send("POST", "/v1/fs/files", R"({"path":"pending.bin","fileSize":100})").status, 200);
    ASSERT_EQ(chunk("pending.bin", kPendingB64, 0).status, 200);
    for (const auto& e : stdfs::directory_iterator(root_ / "uploadings")) pending_ = e.path().filename().string();
    ASSERT_FALSE(pending_.empty());
    ASSERT_EQ(ReadFile((root_ / "uploadings" / pending_).string()), kPending);

    const stdfs::path out = outside_;
    stdfs::create_symlink(out / "secret.txt", files_ / "lfile");
    stdfs::create_symlink("../../outside/secret.txt", files_ / "lfile_rel");
    stdfs::create_directory_symlink(out / "dir", files_ / "ldir");
    stdfs::create_directory_symlink("../../outside/dir", files_ / "ldir_rel");
    stdfs::create_symlink("../ferrydock.db", files_ / "ldb");
    stdfs::create_symlink(root_ / "ferrydock.db", files_ / "ldb_abs");
    stdfs::create_directory_symlink("../uploadings", files_ / "lup");
    stdfs::create_symlink("sub/../real.txt", files_ / "inner");
    stdfs::create_directory_symlink("sub", files_ / "innerdir");

    stdfs::create_directories(pub_ / "static");
    WriteFile((pub_ / "static" / "ok.txt").string(), "public");
    stdfs::create_symlink("ok.txt", pub_ / "static" / "inner.txt");
    stdfs::create_symlink(out / "secret.txt", pub_ / "static" / "leak.txt");
    stdfs::create_symlink("../../outside/secret.txt", pub_ / "static" / "leak_rel.txt");
    stdfs::create_directory_symlink(out / "dir", pub_ / "static" / "ldir");
    stdfs::create_directory_symlink(out / "dir", pub_ / "outdir");
  }
  void TearDown() override { srv_.Stop(); }

  Response get(const std::string& path, const std::string& key, const std::string& value) {
    return srv_.Request("GET", path + "?" + key + "=" + UrlEncode(value));
  }
  Response send(const std::string& method, const std::string& target, const std::string& body) {
    return srv_.Request(method, target, {{"Content-Type", "application/json"}}, body);
  }
  Response chunk(const std::string& path, const std::string& b64, int64_t offset) {
    return send("PATCH", "/v1/fs/files/chunks",
                "{\"path\":\"" + path + "\",\"content\":\"" + b64 + "\",\"offset\":" + std::to_string(offset) + "}");
  }
  Response del(const std::string& fp) { return srv_.Request("DELETE", "/v1/fs/files?fp=" + UrlEncode(fp)); }
  Response move(const std::string& from, const std::string& to) {
    return send("PATCH", "/v1/fs/files/move", "{\"oldPath\":\"" + from + "\",\"newPath\":\"" + to + "\"}");
  }
  Response mkdir(const std::string& path) { return send("POST", "/v1/fs/dirs", "{\"path\":\"" + path + "\"}"); }
  Response upload(const std::string& path) {
    Response r = send("POST", "/v1/fs/files", "{\"path\":\"" + path + "\",\"fileSize\":7}");
    if (r.status != 200) return r;
    return chunk(path, kPlantedB64, 0);
  }

  // What no request may change: the tree outside, the unfinished upload's
  // data and the database file.
  void expectUntouched(const std::map<std::string, std::string>& before, const std::string& what) {
    EXPECT_EQ(snapshot(outside_), before) << what;
    EXPECT_EQ(ReadFile((root_ / "uploadings" / pending_).string()), kPending) << what;
    struct stat st;
    EXPECT_TRUE(::lstat((root_ / "ferrydock.db").c_str(), &st) == 0 && S_ISREG(st.st_mode)) << what;
  }

  testsupport::TestServer srv_;
  stdfs::path root_, files_, outside_, pub_;
  std::string pending_;
};

// Each request goes through a link that leads out of the storage root, or
// out of "files" to the database or the upload folder: it is refused with
// the file system's message, and nothing outside is read or changed.
TEST_F(LinksIT, RequestsThroughLinksThatLeadOutAreRefused) {
  struct Case {
    std::string what;
    std::function<Response()> call;
  };
  const std::string up = "lup/" + pending_;
  const std::vector<Case> cases = {
      {"download a file outside", [&] { return get("/v1/fs/files", "fp", "lfile"); }},
      {"download a file outside, relative link", [&] { return get("/v1/fs/files", "fp", "lfile_rel"); }},
      {"download in a folder outside", [&] { return get("/v1/fs/files", "fp", "ldir/victim.txt"); }},
      {"download in a folder outside, relative", [&] { return get("/v1/fs/files", "fp", "ldir_rel/victim.txt"); }},
      {"download the database", [&] { return get("/v1/fs/files", "fp", "ldb"); }},
      {"download the database, absolute link", [&] { return get("/v1/fs/files", "fp", "ldb_abs"); }},
      {"download an upload's data", [&] { return get("/v1/fs/files", "fp", up); }},
      {"list a folder outside", [&] { return get("/v1/fs/dirs", "dp", "ldir"); }},
      {"list the upload folder", [&] { return get("/v1/fs/dirs", "dp", "lup"); }},
      {"list a folder outside, relative link", [&] { return get("/v1/fs/dirs", "dp", "ldir_rel"); }},
      {"metadata of a file outside", [&] { return get("/v1/fs/metadata", "fp", "lfile"); }},
      {"metadata in a folder outside", [&] { return get("/v1/fs/metadata", "fp", "ldir/victim.txt"); }},
      {"metadata of the database", [&] { return get("/v1/fs/metadata", "fp", "ldb"); }},
      {"metadata of an upload's data", [&] { return get("/v1/fs/metadata", "fp", up); }},
      {"mkdir in a folder outside", [&] { return mkdir("ldir/made"); }},
      {"mkdir deep in a folder outside", [&] { return mkdir("ldir_rel/a/b"); }},
      {"mkdir in the upload folder", [&] { return mkdir("lup/made"); }},
      {"move a file outside in", [&] { return move("ldir/victim.txt", "got.txt"); }},
      {"move a link to outside", [&] { return move("lfile", "renamed"); }},
      {"move a file out", [&] { return move("mine.txt", "ldir/planted.txt"); }},
      {"move onto a link to the database", [&] { return move("mine.txt", "ldb"); }},
      {"move an upload's data", [&] { return move(up, "got.bin"); }},
      {"move into the upload folder", [&] { return move("mine.txt", "lup/planted"); }},
      {"delete in a folder outside", [&] { return del("ldir/victim.txt"); }},
      {"delete in a folder outside, relative", [&] { return del("ldir_rel/victim.txt"); }},
      {"delete an upload's data", [&] { return del(up); }},
      {"upload into a folder outside", [&] { return upload("ldir/new.bin"); }},
      {"upload into the upload folder", [&] { return upload("lup/new.bin"); }},
      {"upload whose folder became a link",
       [&] {
         Response r = send("POST", "/v1/fs/files", R"({"path":"later/x.bin","fileSize":7})");
         if (r.status != 200) return r;
         stdfs::remove_all(files_ / "later");
         stdfs::create_directory_symlink(outside_ / "dir", files_ / "later");
         return chunk("later/x.bin", kPlantedB64, 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile((files_ / "mine.txt").string(), "mine");  // what the moves take, each case afresh
    const auto before = snapshot(outside_);
    Response r = c.call();
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(ErrorOf(r).find(kRefusal), std::string::npos) << ErrorOf(r);
    EXPECT_EQ(r.body.find(kSecret), std::string::npos);
    EXPECT_EQ(r.body.find(kVictim), std::string::npos);
    EXPECT_EQ(r.body.find(kPending), std::string::npos);
    expectUntouched(before, c.what);
  }
  Response ls = get("/v1/fs/dirs", "dp", "lup");
  EXPECT_EQ(ls.body.find(pending_), std::string::npos) << "the upload folder's names stay hidden: " << ls.body;
  EXPECT_EQ(ReadFile((files_ / "mine.txt").string()), "mine");
  EXPECT_TRUE(stdfs::is_symlink(files_ / "lfile"));
  EXPECT_FALSE(stdfs::exists(files_ / "got.txt"));
}

// The database file and the upload folder are beside "files", and no client
// path names them: ".." stops at the top of "files".
TEST_F(LinksIT, DatabaseAndUploadFolderAreNoClientPaths) {
  const auto before = snapshot(outside_);
  const std::vector<std::string> paths = {"../ferrydock.db", "/../../ferrydock.db", "../uploadings/" + pending_};
  for (const std::string& fp : paths) {
    SCOPED_TRACE(fp);
    Response dl = get("/v1/fs/files", "fp", fp);
    EXPECT_EQ(dl.status, 404) << dl.body;
    EXPECT_EQ(get("/v1/fs/metadata", "fp", fp).status, 500);
    EXPECT_EQ(del(fp).status, 200) << "a missing path is deleted already";
  }
  Response up = get("/v1/fs/dirs", "dp", "../uploadings");
  EXPECT_EQ(up.status, 500);
  EXPECT_EQ(up.body.find(pending_), std::string::npos);
  expectUntouched(before, "paths with ..");
}

// Deleting a link removes the link, never what it names.
TEST_F(LinksIT, DeleteRemovesTheLinkItself) {
  const auto before = snapshot(outside_);
  for (const char* fp : {"lfile", "lfile_rel", "ldir", "ldir_rel", "ldb", "ldb_abs", "lup"}) {
    SCOPED_TRACE(fp);
    Response r = del(fp);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(stdfs::is_symlink(files_ / fp));
    expectUntouched(before, fp);
  }
  EXPECT_TRUE(stdfs::is_directory(root_ / "uploadings"));
}

// A listing describes a link as itself: never a folder, never with the size
// of what it names; and links that stay inside keep working.
TEST_F(LinksIT, ListingsShowLinksAndInnerLinksWork) {
  Response ls = get("/v1/fs/dirs", "dp", "/");
  ASSERT_EQ(ls.status, 200) << ls.body;
  std::map<std::string, boost::json::object> entries;
  const boost::json::value listed = testsupport::JsonOf(ls);
  for (const auto& e : listed.at("metadatas").as_array()) {
    entries[std::string(e.at("name").as_string())] = e.as_object();
  }
  for (const char* name : {"lfile", "ldir", "ldb", "lup", "inner", "innerdir"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(entries.count(name), 1u);
    EXPECT_FALSE(entries[name].at("isDir").as_bool());
    const auto target = stdfs::read_symlink(files_ / name).string();
    EXPECT_EQ(entries[name].at("size").as_int64(), int64_t(target.size())) << "the link's own size";
  }
  EXPECT_TRUE(entries.at("sub").at("isDir").as_bool());

  Response dl = get("/v1/fs/files", "fp", "inner");
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "real");
  Response md = get("/v1/fs/metadata", "fp", "innerdir");
  EXPECT_EQ(md.status, 200) << md.body;
  EXPECT_TRUE(testsupport::JsonOf(md).at("isDir").as_bool());
  Response inlist = get("/v1/fs/dirs", "dp", "innerdir");
  EXPECT_EQ(inlist.status, 200) << inlist.body;
  EXPECT_NE(inlist.body.find("\"in.txt\""), std::string::npos);
  EXPECT_EQ(mkdir("innerdir/made").status, 200);
  EXPECT_TRUE(stdfs::is_directory(files_ / "sub" / "made"));
  EXPECT_EQ(upload("innerdir/up.bin").status, 200);
  EXPECT_EQ(ReadFile((files_ / "sub" / "up.bin").string()), "planted");
  EXPECT_EQ(move("innerdir/up.bin", "moved.bin").status, 200);
  EXPECT_EQ(ReadFile((files_ / "moved.bin").string()), "planted");
}

// The client-file handler serves nothing through a link that leads out of
// ../public; a request for it goes on as if the name were missing.
TEST_F(LinksIT, PublicFilesBehindLinksThatLeadOutAreNotServed) {
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/static/ok.txt", 200, "public"},
      {"/static/inner.txt", 200, "public"},
      {"/static/leak.txt", 404, "404 page not found"},
      {"/static/leak_rel.txt", 404, "404 page not found"},
      {"/static/ldir/victim.txt", 404, "404 page not found"},
      {"/static/ldir/", 404, "404 page not found"},
      {"/outdir/", 404, "404 page not found"},
      {"/outdir/index.html", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    for (int round = 0; round < 2; ++round) {  // the second from the memory of missing names, if it has one
      Response r = srv_.Request("GET", c.target);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
  }
}

// The storage root's own folders are the operator's, as the root is: with
// "files" a link to another disk the server starts and serves it, and a
// link below it that leads out of it is still refused.
TEST(LinksOfTheOperator, AFilesFolderThatIsALinkIsServed) {
  testsupport::TestServer srv;
  const stdfs::path disk = stdfs::path(srv.TmpDir()) / "bigdisk";
  const stdfs::path outside = stdfs::path(srv.TmpDir()) / "outside";
  WriteFile((disk / "kept.txt").string(), "on the other disk");
  WriteFile((outside / "secret.txt").string(), kSecret);
  stdfs::create_directory_symlink(disk, stdfs::path(srv.Root()) / "files");
  stdfs::create_symlink(outside / "secret.txt", disk / "lout");
  testsupport::ServerOptions opts;
  opts.config = R"({"users":{"enableAuth":false}})";
  ASSERT_TRUE(srv.Start(opts)) << srv.LastError();

  Response r = srv.Request("GET", "/v1/fs/files?fp=" + UrlEncode("/kept.txt"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "on the other disk");
  EXPECT_EQ(srv.Request("POST", "/v1/fs/dirs", {{"Content-Type", "application/json"}}, R"({"path":"/made"})").status, 200);
  EXPECT_TRUE(stdfs::is_directory(disk / "made"));
  r = srv.Request("GET", "/v1/fs/files?fp=" + UrlEncode("/lout"));
  EXPECT_NE(r.status, 200);
  EXPECT_NE(r.body, kSecret);
}

}  // namespace
