// Upload endpoints against the real server.
#include <openssl/evp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace json = boost::json;

namespace {

std::string sha1Hex(const std::string& s, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) {
    h.push_back(hex[out[i] >> 4]);
    h.push_back(hex[out[i] & 15]);
  }
  return h;
}
std::string tmpName(const std::string& client_path) { return "uploadings/" + sha1Hex(client_path, EVP_sha1()); }
std::string sha256(const std::string& s) { return sha1Hex(s, EVP_sha256()); }

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(g());
  return s;
}

using testsupport::ErrorOf;
using testsupport::JsonOf;
using testsupport::ReadFile;
using testsupport::Response;
using testsupport::WriteFile;
namespace stdfs = std::filesystem;

// The real binary over its temporary storage root, signed in as the
// administrator when authentication is on.
class Server {
 public:
  explicit Server(bool auth = false) : auth_(auth) {}

  // "" or why the server did not come up.
  std::string Start() {
    testsupport::ServerOptions o;
    o.config = json::serialize(json::object{
        {"fs", json::object{{"root", ts_.Root()}}},
        {"server", json::object{{"readTimeout", 20000}}},
        {"users", json::object{{"enableAuth", auth_}}},
    });
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}, {"TOKENSECRET", "it-uploads-secret"}};
    if (!ts_.Start(o)) return ts_.LastError();
    return login();
  }
  // Starts again over the same root, after Kill.
  std::string Restart() {
    if (!ts_.Restart()) return ts_.LastError();
    return login();
  }
  void Kill() { ts_.Kill(); }

  int port() const { return ts_.Port(); }
  std::string root() const { return ts_.Root(); }
  // The access-log line follows the reply, so a test waits for it.
  bool WaitForStdout(const std::string& text) const { return ts_.WaitForStdout(text); }
  // Headers every request carries (the session cookie when auth is on).
  const testsupport::Headers& Headers() const { return headers_; }

 private:
  static constexpr const char* kPwd = "it-uploads-pwd";

  std::string login() {
    headers_.clear();
    if (!auth_) return "";
    auto r = ts_.Request("POST", "/v1/users/login", {},
                         json::serialize(json::object{{"user", "admin"}, {"pwd", kPwd}}));
    if (r.status != 200) return "login failed: " + std::to_string(r.status) + " " + r.body;
    const std::string sc = r.Header("Set-Cookie");
    headers_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
    return "";
  }

  testsupport::TestServer ts_;
  bool auth_;
  testsupport::Headers headers_;
};

// The upload calls of a client, over one keep-alive connection.
class Client {
 public:
  explicit Client(Server& s) : s_(s), c_(std::make_unique<testsupport::Connection>(s.port())) {}

  Response Create(const std::string& path, int64_t size) {
    return Do("POST", "/v1/fs/files", json::serialize(json::object{{"path", path}, {"fileSize", size}}));
  }
  Response Chunk(const std::string& path, const std::string& bytes, int64_t offset) {
    return ChunkRaw(path, base64::StdEncode(bytes), offset);
  }
  Response ChunkRaw(const std::string& path, const std::string& content, int64_t offset) {
    return Do("PATCH", "/v1/fs/files/chunks",
              json::serialize(json::object{{"path", path}, {"content", content}, {"offset", offset}}));
  }
  Response Status(const std::string& fp) { return Do("GET", "/v1/fs/files/chunks?fp=" + testsupport::UrlEncode(fp)); }
  Response List() { return Do("GET", "/v1/fs/uploadings"); }
  Response Del(const std::string& fp) { return Do("DELETE", "/v1/fs/uploadings?fp=" + testsupport::UrlEncode(fp)); }
  Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
    testsupport::Headers h = s_.Headers();
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      h.emplace_back("Content-Type", "application/json");
    }
    auto r = c_->Request(method, target, h, body, kTimeoutMs);
    if (r.status == 0) {  // the server closed the connection: one retry on a new one
      c_ = std::make_unique<testsupport::Connection>(s_.port());
      r = c_->Request(method, target, h, body, kTimeoutMs);
    }
    return r;
  }

  // Uploads `data` in chunks of `chunk` bytes; returns the last reply.
  Response UploadAll(const std::string& path, const std::string& data, size_t chunk, size_t from = 0) {
    Response r;
    for (size_t off = from; off < data.size(); off += chunk) {
      r = Chunk(path, data.substr(off, chunk), static_cast<int64_t>(off));
      if (r.status != 200) return r;
    }
    return r;
  }

 private:
  // Large chunks on a loaded machine take a while.
  static constexpr int kTimeoutMs = 30000;
  Server& s_;
  std::unique_ptr<testsupport::Connection> c_;
};

std::string statusBody(const std::string& path, int64_t size, int64_t uploaded) {
  std::string plain =
      json::serialize(json::object{{"path", path}, {"isDir", false}, {"fileSize", size}, {"uploaded", uploaded}});
  // The server writes "<", ">" and "&" as \u003c, \u003e and \u0026.
  std::string out;
  for (char ch : plain) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out.push_back(ch);
  }
  return out;
}

class UploadsIT : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(authOn());
    std::string err = server_->Start();
    ASSERT_EQ(err, "");
    root_ = server_->root();
    client_ = std::make_unique<Client>(*server_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }
  // Signed in as the administrator; FERRYDOCK_IT_AUTH=0 runs the same
  // tests as the anonymous user with authentication off.
  static bool authOn() {
    const char* v = std::getenv("FERRYDOCK_IT_AUTH");
    return v == nullptr || std::string(v) != "0";
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  int64_t sizeOf(const std::string& rel) const {
    struct stat st;
    return ::stat(at(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string root_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

TEST_F(UploadsIT, StateTableFromCreatedToComplete) {
  Client& c = *client_;
  const std::string path = "docs/a.txt";
  const std::string data = "0123456789";

  auto r = c.Create(path, 10);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sizeOf(tmpName(path)), 0) << "empty temporary file";
  EXPECT_TRUE(stdfs::is_directory(at("files/docs"))) << "target folder made at creation";

  // Created.
  r = c.Status(path);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, statusBody(path, 10, 0));

  // Receiving.
  r = c.Chunk(path, data.substr(0, 4), 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, statusBody(path, 10, 4));
  r = c.List();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"uploadInfos":[{"realFilePath":"docs/a.txt","size":10,"uploaded":4}]})");

  // Refusals leave the record and the temporary file as they were.
  struct Bad {
    std::string content;  // base64 text
    int64_t offset;
    std::string want;     // message, or its prefix when it ends in "*"
  };
  const Bad bad[] = {
      {base64::StdEncode("0123"), 0, "offset != uploaded"},
      {base64::StdEncode("0123"), 8, "offset != uploaded"},
      {base64::StdEncode("4567890"), 4, "uploaded is greater than file size"},
      {"NDU2!!==", 4, "illegal base64 data at input byte *"},
      {"NDU", 4, "illegal base64 data at input byte *"},
  };
  for (const auto& b : bad) {
    r = c.ChunkRaw(path, b.content, b.offset);
    EXPECT_EQ(r.status, 500) << b.content;
    if (b.want.back() == '*') {
      EXPECT_EQ(ErrorOf(r).rfind(b.want.substr(0, b.want.size() - 1), 0), 0u) << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), b.want);
    }
    EXPECT_EQ(c.Status(path).body, statusBody(path, 10, 4)) << b.content;
    EXPECT_EQ(sizeOf(tmpName(path)), 4) << b.content;
  }
  // Line breaks inside the base64 text are skipped.
  r = c.ChunkRaw(path, "NDU2\r\nNzg5", 4);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, statusBody(path, 10, 10));

  // Complete: in place, byte-exact, no record, no temporary file.
  EXPECT_EQ(ReadFile(at("files/docs/a.txt")), data);
  EXPECT_FALSE(stdfs::exists(at(tmpName(path))));
  r = c.Status(path);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "upload info not found");
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[]})");
  r = c.Chunk(path, "x", 10);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "upload info not found");
}

TEST_F(UploadsIT, SecondCreateIs304WithoutBody) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("twice.bin", 5).status, 200);
  ASSERT_EQ(c.Chunk("twice.bin", "ab", 0).status, 200);
  auto r = c.Create("twice.bin", 99);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Status("twice.bin").body, statusBody("twice.bin", 5, 2)) << "record unchanged";
  EXPECT_TRUE(server_->WaitForStdout("Error #01: open ")) << "the error is still logged";
}

// The record without its temporary file (removed by hand): Create refuses,
// and the temporary file it made stays until the upload is cancelled.
TEST_F(UploadsIT, RecordWhoseTemporaryFileWasRemoved) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("lost.bin", 4).status, 200);
  ASSERT_EQ(c.Chunk("lost.bin", "ab", 0).status, 200);
  ASSERT_TRUE(stdfs::remove(at(tmpName("lost.bin"))));
  auto r = c.Create("lost.bin", 4);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "create upload info which already exists");
  EXPECT_EQ(sizeOf(tmpName("lost.bin")), 0) << "a new empty temporary file remains";
  EXPECT_EQ(c.Status("lost.bin").body, statusBody("lost.bin", 4, 2));
  ASSERT_EQ(c.Del("lost.bin").status, 200);
  ASSERT_EQ(c.Create("lost.bin", 4).status, 200);
  auto done = c.Chunk("lost.bin", "abcd", 0);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(ReadFile(at("files/lost.bin")), "abcd");
}

TEST_F(UploadsIT, BodiesThatDoNotDecode) {
  Client& c = *client_;
  for (const char* target : {"/v1/fs/files", "/v1/fs/files/chunks"}) {
    const char* method = std::string(target) == "/v1/fs/files" ? "POST" : "PATCH";
    auto r = c.Do(method, target, "");
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(ErrorOf(r), "EOF") << target;
    for (const char* body : {"null", "{", R"({"path":3})", R"({"fileSize":"x","offset":"y"})"}) {
      r = c.Do(method, target, body);
      EXPECT_EQ(r.status, 500) << target << " " << body;
      EXPECT_FALSE(ErrorOf(r).empty()) << body;
    }
  }
  EXPECT_FALSE(stdfs::exists(at(tmpName(""))));
}

// Requests in the shapes faulty clients send, against one upload that has
// 2 of its 6 bytes: each gets its status and message, the endpoints check
// in their order (body, record, offset, base64, size), and no refusal
// changes the upload or leaves a temporary file behind. A message ending
// in "*" is matched as a prefix.
TEST_F(UploadsIT, FaultyRequestShapes) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("t.bin", 6).status, 200);
  ASSERT_EQ(c.Chunk("t.bin", "AB", 0).status, 200);
  const std::string unchanged = statusBody("t.bin", 6, 2);
  const std::string eof = "EOF", partial = "unexpected EOF";
  const std::string offset = "offset != uploaded", tooBig = "uploaded is greater than file size";
  auto chunk = [](const std::string& content, const std::string& off) {
    return R"({"path":"t.bin","content":")" + content + R"(","offset":)" + off + "}";
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // the error message; for 200 the whole body
  };
  const std::string files = "/v1/fs/files", chunks = "/v1/fs/files/chunks";
  const Case cases[] = {
      // Bodies that are no request record.
      {"POST", files, "", 500, eof},
      {"POST", files, " \r\n\t", 500, eof},
      {"PATCH", chunks, "", 500, eof},
      {"POST", files, "null", 500, "json: cannot unmarshal null into an object"},
      {"PATCH", chunks, "null", 500, "json: cannot unmarshal null into an object"},
      {"POST", files, "[]", 500, "json: cannot unmarshal array into an object"},
      {"POST", files, R"("t.bin")", 500, "json: cannot unmarshal string into an object"},
      {"PATCH", chunks, "6", 500, "json: cannot unmarshal number into an object"},
      {"POST", files, "{", 500, partial},
      {"PATCH", chunks, R"({"path":"t.bin","content":"QUI=",)", 500, partial},
      {"POST", files, R"({"path":"t.bin" "fileSize":6})", 500,
       R"(invalid character '"' after object key:value pair)"},
      {"POST", files, R"({path:"n"})", 500, "invalid character 'p' looking for beginning of object key string"},
      {"POST", files, R"({"path":"n\x"})", 500, "invalid character 'x' in string escape code"},
      {"POST", files, R"({"path":"n","fileSize":01})", 500, "invalid character '1' after object key:value pair"},
      // Members of the wrong type; a later bad member spoils a good one.
      {"POST", files, R"({"path":7,"fileSize":6})", 500,
       "json: cannot unmarshal number into field path of type string"},
      {"POST", files, R"({"path":["n"]})", 500, "json: cannot unmarshal array into field path of type string"},
      {"POST", files, R"({"path":"n","fileSize":"6"})", 500,
       "json: cannot unmarshal string into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","FILESIZE":true})", 500,
       "json: cannot unmarshal bool into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":6.5})", 500,
       "json: cannot unmarshal number 6.5 into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":6e0})", 500, "json: cannot unmarshal number *"},
      {"POST", files, R"({"path":"n","fileSize":9223372036854775808})", 500,
       "json: cannot unmarshal number 9223372036854775808 into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":-9223372036854775809})", 500, "json: cannot unmarshal number *"},
      {"PATCH", chunks, R"({"path":"t.bin","content":5,"offset":2})", 500,
       "json: cannot unmarshal number into field content of type string"},
      {"PATCH", chunks, R"({"path":"t.bin","content":["QUI="],"offset":2})", 500,
       "json: cannot unmarshal array into field content of type string"},
      {"PATCH", chunks, chunk("QUI=", R"("2")"), 500, "json: cannot unmarshal string into field offset of type int64"},
      {"PATCH", chunks, chunk("QUI=", "2.5"), 500, "json: cannot unmarshal number 2.5 into field offset of type int64"},
      {"PATCH", chunks, chunk("QUI=", "18446744073709551616"), 500, "json: cannot unmarshal number *"},
      // The order of the chunk's checks: record, offset, base64, size.
      {"PATCH", chunks, R"({"path":"none","content":"!!","offset":-1})", 500, "upload info not found"},
      {"PATCH", chunks, R"({"content":"QUI=","offset":2})", 500, "upload info not found"},
      {"PATCH", chunks, R"({"path":"T.BIN","content":"QUI=","offset":2})", 500, "upload info not found"},
      {"PATCH", chunks, chunk("!!", "0"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "-1"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "3"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "9223372036854775807"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "-9223372036854775808"), 500, offset},
      {"PATCH", chunks, R"({"path":"t.bin","content":"QUI="})", 500, offset},
      {"PATCH", chunks, chunk("QUJDREVGR0hJSks!", "2"), 500, "illegal base64 data at input byte 15"},
      // Base64 that is not the padded standard alphabet.
      {"PATCH", chunks, chunk("QQ", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QUJ", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QQ=", "2"), 500, "illegal base64 data at input byte 3"},
      {"PATCH", chunks, chunk("Q===", "2"), 500, "illegal base64 data at input byte 1"},
      {"PATCH", chunks, chunk("====", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QQ==QQ==", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("QUJD====", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("-_8=", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk(" QUI=", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QUI=\\t", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("QUI=\\u0000", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("\\u00e9", "2"), 500, "illegal base64 data at input byte 0"},
      // 2 + 5 bytes would pass the declared 6.
      {"PATCH", chunks, chunk("QUJDREU=", "2"), 500, tooBig},
      // Harmless shapes: no content (missing, null or empty) is no progress.
      {"PATCH", chunks, R"({"path":"t.bin","offset":2})", 200, unchanged},
      {"PATCH", chunks, R"({"path":"t.bin","content":null,"offset":2,"extra":[1]})", 200, unchanged},
      {"PATCH", chunks, chunk("\\r\\n", "2"), 200, unchanged},
      // The status and cancel queries: only a non-empty first "fp" counts.
      {"GET", chunks, "", 400, "invalid file name"},
      {"GET", chunks + "?fp", "", 400, "invalid file name"},
      {"GET", chunks + "?FP=t.bin", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=&fp=t.bin", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=t.bin;x", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=%zz", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=t.bin+", "", 404, "upload info not found"},
      {"GET", chunks + "?x=1&fp=t%2Ebin&fp=other", "", 200, unchanged},
      {"DELETE", "/v1/fs/uploadings?fp=&fp=t.bin", "", 400, "invalid file path"},
      {"DELETE", "/v1/fs/uploadings?fp=t.bin;x", "", 400, "invalid file path"},
      // An upload under way: a second Create is 304, without a body.
      {"POST", files, R"({"path":"t.bin","fileSize":99})", 304, ""},
  };
  const auto tmpFiles = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(at("uploadings"))) names.insert(e.path().filename());
    return names;
  };
  const std::set<std::string> before = tmpFiles();
  for (const auto& k : cases) {
    const std::string what = k.method + " " + k.target + " " + k.body;
    auto r = c.Do(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << what << ": " << r.body;
    if (k.status == 200 || k.status == 304) {
      EXPECT_EQ(r.body, k.want) << what;
    } else if (!k.want.empty() && k.want.back() == '*') {
      EXPECT_EQ(ErrorOf(r).rfind(k.want.substr(0, k.want.size() - 1), 0), 0u) << what << ": " << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), k.want) << what;
    }
    ASSERT_EQ(c.Status("t.bin").body, unchanged) << what;
    ASSERT_EQ(ReadFile(at(tmpName("t.bin"))), "AB") << what;
  }
  EXPECT_EQ(tmpFiles(), before) << "no refused request made a temporary file";
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[{"realFilePath":"t.bin","size":6,"uploaded":2}]})");
}

// Client paths the disk cannot take: refused where the folder is made at
// Create (the record and the empty temporary file stay, as after any
// failure there) or at the final move (the upload stays complete but not in
// place). "{root}" stands for the storage root.
TEST_F(UploadsIT, PathFaults) {
  using namespace std::string_literals;
  Client& c = *client_;
  WriteFile(at("files/afile"), "x");
  const std::string n300(300, 'n');
  struct Case {
    std::string path;
    std::string createErr;  // "" when Create succeeds
    std::string moveErr;    // the reply to the chunk that completes it
  };
  const Case cases[] = {
      {"afile/x", "mkdir {root}/files/afile: Not a directory",
       "afile/x error: lstat {root}/files/afile/x: Not a directory"},
      {n300 + "/f", "mkdir {root}/files/" + n300 + ": File name too long",
       n300 + "/f error: lstat {root}/files/" + n300 + "/f: File name too long"},
      // A NUL would cut the name short at the system call.
      {"x\0/y"s, "mkdir {root}/files/x\0: Invalid argument"s,
       "x\0/y error: lstat {root}/files/x\0/y: Invalid argument"s},
      {"a\0b"s, "", "a\0b error: lstat {root}/files/a\0b: Invalid argument"s},
      {n300, "", n300 + " error: lstat {root}/files/" + n300 + ": File name too long"},
      // Names of a folder, "files" itself included, or of a file already there.
      {"", "", " error: file already exists"},
      {"a/../..", "", "a/../.. error: file already exists"},
      {"dir/", "", "dir/ error: file already exists"},
      {"afile", "", "afile error: file already exists"},
  };
  auto withRoot = [&](std::string s) {
    const size_t at = s.find("{root}");
    if (at != std::string::npos) s.replace(at, 6, root_);
    return s;
  };
  for (const auto& k : cases) {
    auto r = c.Create(k.path, 1);
    if (k.createErr.empty()) {
      ASSERT_EQ(r.status, 200) << k.path << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 500) << k.path;
      EXPECT_EQ(ErrorOf(r), withRoot(k.createErr));
    }
    EXPECT_EQ(sizeOf(tmpName(k.path)), 0) << k.path;
    // (the empty path has no status query: "fp" must not be empty)
    if (!k.path.empty()) {
      EXPECT_EQ(c.Status(k.path).body, statusBody(k.path, 1, 0)) << k.path;
    }
    r = c.Chunk(k.path, "z", 0);
    EXPECT_EQ(r.status, 500) << k.path;
    EXPECT_EQ(ErrorOf(r), withRoot(k.moveErr));
    if (!k.path.empty()) {
      EXPECT_EQ(c.Status(k.path).body, statusBody(k.path, 1, 1)) << k.path;
    }
    EXPECT_EQ(ReadFile(at(tmpName(k.path))), "z") << k.path;
  }
  EXPECT_EQ(ReadFile(at("files/afile")), "x") << "never replaced";
}

TEST_F(UploadsIT, StuckUploadRetriedWithAnEmptyChunk) {
  Client& c = *client_;
  WriteFile(at("files/taken.txt"), "already here");
  ASSERT_EQ(c.Create("taken.txt", 3).status, 200);
  auto r = c.Chunk("taken.txt", "new", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "taken.txt error: file already exists");
  EXPECT_EQ(ReadFile(at("files/taken.txt")), "already here") << "never replaced";
  EXPECT_EQ(c.Status("taken.txt").body, statusBody("taken.txt", 3, 3));

  // Still stuck while the target is there.
  r = c.Chunk("taken.txt", "", 3);
  EXPECT_EQ(ErrorOf(r), "taken.txt error: file already exists");
  stdfs::remove(at("files/taken.txt"));
  r = c.Chunk("taken.txt", "", 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, statusBody("taken.txt", 3, 3));
  EXPECT_EQ(ReadFile(at("files/taken.txt")), "new");
  EXPECT_EQ(c.Status("taken.txt").status, 404);
}

TEST_F(UploadsIT, ZeroSizeUpload) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("empty.txt", 0).status, 200);
  EXPECT_EQ(c.Status("empty.txt").body, statusBody("empty.txt", 0, 0)) << "stays created";
  auto r = c.Chunk("empty.txt", "", 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, statusBody("empty.txt", 0, 0));
  EXPECT_EQ(sizeOf("files/empty.txt"), 0);
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[]})");
}

TEST_F(UploadsIT, NegativeSizeAcceptsNoChunk) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("neg", -1).status, 200);
  auto r = c.Chunk("neg", "", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "uploaded is greater than file size");
  ASSERT_EQ(c.Del("neg").status, 200);
}

TEST_F(UploadsIT, RecordOverTheStoreLimit) {
  Client& c = *client_;
  const std::string longPath(1000, 'p');
  auto r = c.Create(longPath, 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "can not set string value longer than 1024");
  EXPECT_EQ(sizeOf(tmpName(longPath)), 0) << "the empty temporary file stays";
  EXPECT_EQ(c.Create(longPath, 1).status, 304);
  ASSERT_EQ(c.Del(longPath).status, 200) << c.Del(longPath).body;
  EXPECT_FALSE(stdfs::exists(at(tmpName(longPath))));
  EXPECT_EQ(c.Create(longPath, 1).status, 500);

  // Just under the limit: {"realFilePath":"…","size":1,"uploaded":0} is 1024 bytes.
  const std::string fits(1024 - std::string(R"({"realFilePath":"","size":1,"uploaded":0})").size(), 'q');
  r = c.Create(fits, 1);
  EXPECT_EQ(r.status, 200) << r.body;
  // The escaped form counts: one "<" takes six bytes.
  const std::string escaped = fits.substr(5) + "<";
  r = c.Create(escaped, 1);
  EXPECT_EQ(r.status, 500) << r.body;

  // 1024 bytes at creation, 1025 once "uploaded" reaches 10: refused now,
  // not at the chunk that could never be recorded.
  // (in folders: a name over 255 bytes is refused by the disk)
  std::string grows(1024 - std::string(R"({"realFilePath":"","size":10,"uploaded":0})").size(), 'g');
  for (size_t i = 99; i + 1 < grows.size(); i += 100) grows[i] = '/';
  r = c.Create(grows, 10);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorOf(r), "can not set string value longer than 1024");
  EXPECT_EQ(c.Status(grows).status, 404) << "no record";
  const std::string grown = grows.substr(1);
  ASSERT_EQ(c.Create(grown, 10).status, 200);
  r = c.Chunk(grown, "0123456789", 0);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(at("files/" + grown)), "0123456789");
}

TEST_F(UploadsIT, SpellingsAreIndependentUploadsOfOneFile) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("docs/a.txt", 1).status, 200);
  ASSERT_EQ(c.Create("/docs/a.txt", 2).status, 200) << "another temporary path, not 304";
  EXPECT_NE(tmpName("docs/a.txt"), tmpName("/docs/a.txt"));
  EXPECT_TRUE(stdfs::exists(at(tmpName("docs/a.txt"))));
  EXPECT_TRUE(stdfs::exists(at(tmpName("/docs/a.txt"))));
  ASSERT_EQ(c.Chunk("docs/a.txt", "1", 0).status, 200);
  auto r = c.Chunk("/docs/a.txt", "22", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "/docs/a.txt error: file already exists");
  EXPECT_EQ(ReadFile(at("files/docs/a.txt")), "1");
  EXPECT_EQ(c.Status("/docs/a.txt").body, statusBody("/docs/a.txt", 2, 2));
}

// A file that was downloaded (and so opened by the server), deleted and
// uploaded anew is described and served as the new file.
TEST_F(UploadsIT, ReuploadAfterDownloadAndDelete) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("again.txt", 4).status, 200);
  ASSERT_EQ(c.Chunk("again.txt", "AAAA", 0).status, 200);
  auto r = c.Do("GET", "/v1/fs/files?fp=again.txt");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body, "AAAA");
  ASSERT_EQ(c.Do("DELETE", "/v1/fs/files?fp=again.txt").status, 200);
  r = c.Do("GET", "/v1/fs/metadata?fp=again.txt");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(c.Do("GET", "/v1/fs/files?fp=again.txt").status, 404);

  ASSERT_EQ(c.Create("again.txt", 2).status, 200);
  ASSERT_EQ(c.Chunk("again.txt", "BB", 0).status, 200);
  r = c.Do("GET", "/v1/fs/metadata?fp=again.txt");
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(R"("size":2,)"), std::string::npos) << r.body;
  r = c.Do("GET", "/v1/fs/files?fp=again.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "2");
  EXPECT_EQ(r.body, "BB");
}

TEST_F(UploadsIT, PathsNeverLeaveFiles) {
  Client& c = *client_;
  struct Case {
    std::string client;
    std::string stored;
  };
  const Case cases[] = {{"../../x", "files/x"}, {"/a//b/../c.txt", "files/a/c.txt"}, {"./d/./e", "files/d/e"}};
  for (const auto& k : cases) {
    ASSERT_EQ(c.Create(k.client, 2).status, 200) << k.client;
    auto r = c.Chunk(k.client, "ok", 0);
    ASSERT_EQ(r.status, 200) << k.client << " " << r.body;
    EXPECT_EQ(r.body, statusBody(k.client, 2, 2));
    EXPECT_EQ(ReadFile(at(k.stored)), "ok") << k.client;
  }
  EXPECT_FALSE(stdfs::exists(stdfs::path(root_).parent_path() / "x"));
}

TEST_F(UploadsIT, ListingAndCancelling) {
  Client& c = *client_;
  auto r = c.List();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "bucket not found");
  r = c.Del("never");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "bucket not found");

  r = c.Status("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid file name"})");
  r = c.Del("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid file path"})");

  ASSERT_EQ(c.Create("p1", 4).status, 200);
  ASSERT_EQ(c.Create("dir/p2 & <b>", 6).status, 200);
  ASSERT_EQ(c.Chunk("dir/p2 & <b>", "abc", 0).status, 200);
  r = c.List();
  ASSERT_EQ(r.status, 200);
  auto infos = JsonOf(r).as_object().at("uploadInfos").as_array();
  std::set<std::string> got;
  for (const auto& i : infos) got.insert(json::serialize(i));
  EXPECT_EQ(got, (std::set<std::string>{R"({"realFilePath":"p1","size":4,"uploaded":0})",
                                        R"({"realFilePath":"dir/p2 & <b>","size":6,"uploaded":3})"}));
  EXPECT_NE(r.body.find(R"(dir/p2 \u0026 \u003cb\u003e)"), std::string::npos) << r.body;

  r = c.Del("dir/p2 & <b>");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_FALSE(stdfs::exists(at(tmpName("dir/p2 & <b>"))));
  EXPECT_EQ(c.Status("dir/p2 & <b>").status, 404);
  EXPECT_EQ(c.Del("never").status, 200) << "the user has a namespace now";
  // Cancelled: a new Create starts afresh.
  ASSERT_EQ(c.Create("dir/p2 & <b>", 6).status, 200);
  EXPECT_EQ(c.Status("dir/p2 & <b>").body, statusBody("dir/p2 & <b>", 6, 0));
}

// A client that waits for each reply never meets its own lock.
TEST_F(UploadsIT, SequentialChunksNeverMeetTheLock) {
  Client& c = *client_;
  const std::string data = randomBytes(300 * 97, 7);
  ASSERT_EQ(c.Create("seq.bin", static_cast<int64_t>(data.size())).status, 200);
  for (size_t off = 0; off < data.size(); off += 97) {
    auto r = c.Chunk("seq.bin", data.substr(off, 97), static_cast<int64_t>(off));
    ASSERT_EQ(r.status, 200) << "at " << off << ": " << r.body;
    auto s = c.Status("seq.bin");
    if (off + 97 < data.size()) {
      ASSERT_EQ(s.status, 200) << s.body;
    }
  }
  EXPECT_EQ(ReadFile(at("files/seq.bin")), data);
}

// Chunks of megabytes in the shapes clients send them: members in any order
// and spelling, escapes in the text, a later member of the same name,
// chunked framing, a wait for 100 Continue, all on one connection. Each is
// written byte-exact; a bad byte deep in one is named by its offset and
// changes nothing.
TEST_F(UploadsIT, LargeChunksInEveryShape) {
  const size_t kChunk = (1u << 20) + 5;  // not a multiple of 3: padding at the end
  const size_t kShapes = 7;
  const std::string data = randomBytes(kChunk * kShapes, 11);
  const int64_t total = static_cast<int64_t>(data.size());
  ASSERT_EQ(client_->Create("big.bin", total).status, 200);
  testsupport::Connection conn(server_->port());
  ASSERT_TRUE(conn.Connected());
  testsupport::Headers auth = server_->Headers();
  auth.emplace_back("Content-Type", "application/json");
  auto jsonBody = [](const std::string& content, int64_t off) {
    return "{\"path\":\"big.bin\",\"content\":\"" + content + "\",\"offset\":" + std::to_string(off) + "}";
  };

  // Refused: a bad byte deep in the text, plain or past ASCII.
  const std::string first = base64::StdEncode(data.substr(0, kChunk));
  for (char bad : {'*', '\xff'}) {
    std::string content = first;
    content[700001] = bad;
    auto r = conn.Request("PATCH", "/v1/fs/files/chunks", auth, jsonBody(content, 0), 30000);
    ASSERT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_EQ(ErrorOf(r), "illegal base64 data at input byte 700001");
    EXPECT_EQ(client_->Status("big.bin").body, statusBody("big.bin", total, 0));
  }

  struct Shape {
    const char* name;
    std::function<std::string(const std::string& b64, int64_t off)> body;
    enum { Length, Chunked, Continue } framing = Length;
  };
  const std::vector<Shape> shapes = {
      {"path, content, offset", jsonBody},
      {"offset first, other spellings",
       [](const std::string& b, int64_t off) {
         return "{\"Offset\":" + std::to_string(off) + ",\"PATH\":\"big.bin\",\"Content\":\"" + b + "\"}";
       }},
      {"escaped slashes",
       [&](const std::string& b, int64_t off) {
         std::string esc;
         for (char ch : b) esc += ch == '/' ? std::string("\\/") : std::string(1, ch);
         return jsonBody(esc, off);
       }},
      {"escaped line breaks every 76",
       [&](const std::string& b, int64_t off) {
         std::string wrapped;
         for (size_t i = 0; i < b.size(); i += 76) wrapped += b.substr(i, 76) + "\\r\\n";
         return jsonBody(wrapped, off);
       }},
      {"a later member of the same name",
       [&](const std::string& b, int64_t off) {
         return "{\"content\":\"" + base64::StdEncode(std::string(8000, 'x')) + "\"," + jsonBody(b, off).substr(1);
       }},
      {"chunked framing", jsonBody, Shape::Chunked},
      {"after 100 Continue", jsonBody, Shape::Continue},
  };
  ASSERT_EQ(shapes.size(), kShapes);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& sh = shapes[i];
    const auto off = static_cast<int64_t>(i * kChunk);
    const std::string body = sh.body(base64::StdEncode(data.substr(i * kChunk, kChunk)), off);
    std::string head = "PATCH /v1/fs/files/chunks HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : auth) head += k + ": " + v + "\r\n";
    testsupport::Response r;
    if (sh.framing == Shape::Length) {
      r = conn.Request("PATCH", "/v1/fs/files/chunks", auth, body, 30000);
    } else if (sh.framing == Shape::Chunked) {
      std::string framed = head + "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        framed += size + body.substr(at, n) + "\r\n";
      }
      ASSERT_TRUE(conn.SendRaw(framed + "0\r\n\r\n"));
      r = conn.ReadResponse("PATCH", 30000);
    } else {
      ASSERT_TRUE(conn.SendRaw(head + "Content-Length: " + std::to_string(body.size()) +
                               "\r\nExpect: 100-continue\r\n\r\n"));
      ASSERT_EQ(conn.ReadResponse("PATCH", 10000, true).status, 100);
      ASSERT_TRUE(conn.SendRaw(body));
      r = conn.ReadResponse("PATCH", 30000);
    }
    ASSERT_EQ(r.status, 200) << sh.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body, statusBody("big.bin", total, off + static_cast<int64_t>(kChunk))) << sh.name;
  }
  EXPECT_TRUE(ReadFile(at("files/big.bin")) == data);
}

// Truly concurrent requests for one upload: each is applied exactly once
// or refused, never interleaved.
TEST_F(UploadsIT, ParallelChunksAreAcceptedOrRefused) {
  const size_t kChunk = 64 * 1024;
  const std::string data = randomBytes(kChunk * 24, 11);
  ASSERT_EQ(client_->Create("par.bin", static_cast<int64_t>(data.size())).status, 200);
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0}, locked{0}, behind{0};
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      Client c(*server_);
      for (int round = 0; round < 400; ++round) {
        auto s = c.Status("par.bin");
        if (s.status == 404) return;  // complete
        if (s.status != 200) {
          if (s.status == 500 && ErrorOf(s) == "fail to lock the file") {
            locked++;
            continue;
          }
          std::lock_guard lk(mu);
          odd.push_back("status " + std::to_string(s.status) + " " + s.body);
          return;
        }
        const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
        auto r = c.Chunk("par.bin", data.substr(static_cast<size_t>(off), kChunk), off);
        if (r.status == 200) {
          accepted++;
        } else if (r.status == 500 && ErrorOf(r) == "fail to lock the file") {
          locked++;
        } else if (r.status == 500 && (ErrorOf(r) == "offset != uploaded" || ErrorOf(r) == "upload info not found")) {
          behind++;  // another thread got there first
        } else {
          std::lock_guard lk(mu);
          odd.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(odd.empty()) << odd.front();
  EXPECT_EQ(accepted.load(), 24) << "every chunk applied exactly once";
  EXPECT_EQ(ReadFile(at("files/par.bin")), data);
  std::cout << "accepted " << accepted << ", refused by the lock " << locked << ", behind " << behind << "\n";
}

// Several uploads at once on their own connections, with chunks growing and
// shrinking and refused chunks in between: every file holds exactly its
// own bytes, whatever buffers the requests were served with.
TEST_F(UploadsIT, ConcurrentUploadsOfMixedChunkSizes) {
  const size_t sizes[] = {300 * 1024, 3, 512 * 1024, 5000, 0, 260 * 1024, 128 * 1024};
  constexpr int kUploads = 8;
  std::vector<std::string> data;
  for (int u = 0; u < kUploads; ++u) data.push_back(randomBytes(2 << 20, 100 + u));
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> ts;
  for (int u = 0; u < kUploads; ++u) {
    ts.emplace_back([&, u] {
      Client c(*server_);
      const std::string path = "mix/" + std::to_string(u) + ".bin";
      const std::string& d = data[static_cast<size_t>(u)];
      auto fail = [&](const std::string& what) {
        std::lock_guard lk(mu);
        odd.push_back(path + ": " + what);
      };
      if (auto r = c.Create(path, static_cast<int64_t>(d.size())); r.status != 200) return fail(r.body);
      size_t off = 0;
      for (size_t k = static_cast<size_t>(u); off < d.size(); ++k) {
        const size_t n = std::min(sizes[k % std::size(sizes)], d.size() - off);
        if (k % 3 == 0) {
          // Refused before anything is written: bad base64, then a wrong offset.
          auto r = c.ChunkRaw(path, "!!" + base64::StdEncode(d.substr(off, n)), static_cast<int64_t>(off));
          if (r.status != 500) return fail("bad base64 accepted: " + r.body);
          r = c.Chunk(path, d.substr(off, n + 1), static_cast<int64_t>(off + 1));
          if (r.status != 500 || ErrorOf(r) != "offset != uploaded") return fail("wrong offset: " + r.body);
        }
        auto r = c.Chunk(path, d.substr(off, n), static_cast<int64_t>(off));
        if (r.status != 200) return fail(std::to_string(r.status) + " " + r.body);
        off += n;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(odd.empty()) << odd.front();
  for (int u = 0; u < kUploads; ++u) {
    EXPECT_EQ(sha256(ReadFile(at("files/mix/" + std::to_string(u) + ".bin"))),
              sha256(data[static_cast<size_t>(u)]))
        << u;
  }
}

TEST_F(UploadsIT, ResumesAfterSIGKILL) {
  const std::string data = randomBytes(1 << 20, 3);
  const size_t kChunk = 100 * 1000;
  {
    Client& c = *client_;
    ASSERT_EQ(c.Create("big/resume.bin", static_cast<int64_t>(data.size())).status, 200);
    for (size_t off = 0; off < 5 * kChunk; off += kChunk) {
      ASSERT_EQ(c.Chunk("big/resume.bin", data.substr(off, kChunk), static_cast<int64_t>(off)).status, 200);
    }
  }
  client_.reset();
  server_->Kill();
  ASSERT_EQ(server_->Restart(), "");
  Client c(*server_);
  auto s = c.Status("big/resume.bin");
  ASSERT_EQ(s.status, 200) << s.body;
  const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
  EXPECT_EQ(off, static_cast<int64_t>(5 * kChunk));
  auto r = c.UploadAll("big/resume.bin", data, kChunk, static_cast<size_t>(off));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, statusBody("big/resume.bin", static_cast<int64_t>(data.size()), static_cast<int64_t>(data.size())));
  EXPECT_EQ(sha256(ReadFile(at("files/big/resume.bin"))), sha256(data));
}

// A process killed inside a locked section leaves its lock in the store; the
// next start clears the locks so the upload is not refused forever.
TEST_F(UploadsIT, LockLeftBySIGKILLIsClearedAtStart) {
  const std::string path = "stale/lock.bin";
  const std::string data = randomBytes(48 << 20, 5);
  ASSERT_EQ(client_->Create(path, static_cast<int64_t>(data.size())).status, 200);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      Client c(*server_);
      c.Chunk(path, data, 0);
      done = true;
    });
    Client probe(*server_);
    for (int i = 0; i < 4000 && !done.load(); ++i) {
      auto s = probe.Status(path);
      if (s.status == 500 && ErrorOf(s) == "fail to lock the file") {
        server_->Kill();  // the section is running right now
        caught = true;
        std::cout << "killed inside the section on attempt " << attempt + 1 << "\n";
        break;
      }
    }
    sender.join();
    if (!caught) {
      // The chunk went through before we saw the lock: start over, without
      // the finished file, which would stand in the way of the next one.
      ASSERT_EQ(client_->Del(path).status, 200);
      stdfs::remove(at("files/" + path));
      ASSERT_EQ(client_->Create(path, static_cast<int64_t>(data.size())).status, 200);
    }
  }
  if (!caught) GTEST_SKIP() << "never caught the section while it ran";
  client_.reset();
  ASSERT_EQ(server_->Restart(), "");
  Client c(*server_);
  auto s = c.Status(path);
  ASSERT_NE(ErrorOf(s), "fail to lock the file") << "the lock outlived the process";
  if (s.status == 200) {
    const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
    const auto size = static_cast<int64_t>(data.size());
    ASSERT_TRUE(off == 0 || off == size) << "a chunk is applied whole or not at all: " << off;
    if (off == 0) {
      auto r = c.UploadAll(path, data, 4 << 20);
      ASSERT_EQ(r.status, 200) << r.body;
    } else if (!stdfs::exists(at("files/" + path))) {
      auto r = c.Chunk(path, "", size);  // killed before the move: retry it
      ASSERT_EQ(r.status, 200) << r.body;
    }
  } else {
    ASSERT_EQ(s.status, 404) << s.body;  // killed after the record was removed
  }
  EXPECT_EQ(sha256(ReadFile(at("files/" + path))), sha256(data));
}

// A storage root on a small tmpfs: a chunk that does not fit fails clearly,
// the record stays, and the same chunk goes through once there is room.
TEST(UploadsFullDiskIT, ChunkThatDoesNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Server server;
  const std::string mnt = server.root();
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // The server goes before the file system it stands on.
  struct Unmount {
    Server& s;
    ~Unmount() {
      s.Kill();
      ::umount2(s.root().c_str(), MNT_DETACH);
    }
  } unmount{server};
  ASSERT_EQ(server.Start(), "");
  Client c(server);
  const std::string data = randomBytes(3 << 20, 9);
  ASSERT_EQ(c.Create("fat.bin", static_cast<int64_t>(data.size())).status, 200);
  ASSERT_EQ(c.Chunk("fat.bin", data.substr(0, 1 << 20), 0).status, 200);
  // Fill the disk, leaving less than one chunk but room for the store.
  {
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(avail, 1u << 20);
    std::ofstream out(mnt + "/filler", std::ios::binary);
    const std::string filler(avail - (512 << 10), 'f');
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    ASSERT_TRUE(out.good());
  }
  auto r = c.Chunk("fat.bin", data.substr(1 << 20, 2 << 20), 1 << 20);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(ErrorOf(r).find("No space left on device"), std::string::npos) << ErrorOf(r);
  auto s = c.Status("fat.bin");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body, statusBody("fat.bin", 3 << 20, 1 << 20)) << "record unchanged";

  stdfs::remove(mnt + "/filler");
  r = c.Chunk("fat.bin", data.substr(1 << 20, 2 << 20), 1 << 20);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(sha256(ReadFile(mnt + "/files/fat.bin")), sha256(data));
}

}  // namespace
