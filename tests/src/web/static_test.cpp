// The client-file handler: types, conditional requests, ranges, index
// files, redirects, and nothing outside its root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "src/web/engine.h"
#include "src/web/util.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/files.h"
#include "tests/support/fake_context.h"

namespace {

using testsupport::Request;

class StaticFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    web::SetMode(web::Mode::Release);
    pub_ = dir_ / "public";
    testsupport::WriteFile(dir_ / "secret.txt", "TOP-SECRET");
    testsupport::WriteFile(dir_ / "public-secret.txt", "TOP-SECRET");
    testsupport::WriteFile(pub_ + "/index.html", "<html><body>root index</body></html>");
    testsupport::WriteFile(pub_ + "/app.js", "console.log(1)");
    testsupport::WriteFile(pub_ + "/digits", "0123456789");
    testsupport::WriteFile(pub_ + "/blob.bin", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10));
    testsupport::WriteFile(pub_ + "/sub/index.html", "sub index");
    testsupport::WriteFile(pub_ + "/noindex/file.txt", "inner");
    testsupport::WriteFile(pub_ + "/a b.txt", "spaced");
    struct utimbuf t{1000000000, 1000000000};  // Sun, 09 Sep 2001 01:46:40 GMT
    ::utime((pub_ + "/digits").c_str(), &t);
    auto e = std::make_shared<web::Engine>();
    e->Use(web::Static("/", pub_));
    server_ = std::make_unique<testsupport::InProcServer>(e);
  }
  int Port() const { return server_->Port(); }
  testsupport::TempDir dir_{"ferrydock-static"};
  std::string pub_;
  std::unique_ptr<testsupport::InProcServer> server_;
};

TEST_F(StaticFiles, TypesLengthsAndHead) {
  struct {
    std::string target, type, body;
  } cases[] = {
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/digits", "text/plain; charset=utf-8", "0123456789"},
      {"/blob.bin", "image/png", std::string("\x89PNG\r\n\x1a\n\x00\x00", 10)},
      {"/a%20b.txt", "text/plain; charset=utf-8", "spaced"},
      {"/", "text/html; charset=utf-8", "<html><body>root index</body></html>"},
      {"/sub/", "text/html; charset=utf-8", "sub index"},
  };
  for (const auto& c : cases) {
    auto r = Request(Port(), "GET", c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size())) << c.target;
    auto h = Request(Port(), "HEAD", c.target);
    EXPECT_EQ(h.status, 200) << c.target;
    EXPECT_EQ(h.Header("Content-Length"), std::to_string(c.body.size())) << c.target;
  }
  // Any method is served.
  EXPECT_EQ(Request(Port(), "POST", "/digits").body, "0123456789");
}

TEST_F(StaticFiles, ConditionalRequests) {
  auto r = Request(Port(), "GET", "/digits");
  EXPECT_EQ(r.Header("Last-Modified"), "Sun, 09 Sep 2001 01:46:40 GMT");
  struct {
    std::string method;
    testsupport::Headers headers;
    int status;
  } cases[] = {
      {"GET", {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:40 GMT"}}, 304},
      {"HEAD", {{"If-Modified-Since", "Mon, 10 Sep 2001 00:00:00 GMT"}}, 304},
      {"GET", {{"If-Modified-Since", "Sat, 08 Sep 2001 00:00:00 GMT"}}, 200},
      {"GET", {{"If-Modified-Since", "garbage"}}, 200},
      {"POST", {{"If-Modified-Since", "Sun, 09 Sep 2001 01:46:40 GMT"}}, 200},
      {"GET", {{"If-Unmodified-Since", "Sat, 08 Sep 2001 00:00:00 GMT"}}, 412},
      {"GET", {{"If-Unmodified-Since", "Sun, 09 Sep 2001 01:46:40 GMT"}}, 200},
      {"GET", {{"If-None-Match", "*"}}, 304},
      {"PUT", {{"If-None-Match", "*"}}, 412},
      {"GET", {{"If-Match", "\"tag\""}}, 412},
  };
  for (const auto& c : cases) {
    auto rr = Request(Port(), c.method, "/digits", c.headers);
    EXPECT_EQ(rr.status, c.status) << c.method << " " << c.headers[0].first << ": " << c.headers[0].second;
    if (c.status == 304) {
      EXPECT_EQ(rr.body, "");
      EXPECT_FALSE(rr.Has("Content-Type"));
    }
  }
}

TEST_F(StaticFiles, ByteRanges) {
  struct {
    std::string range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=5-100", 206, "56789", "bytes 5-9/10"},
      {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", 416, "invalid range\n", ""},
      {"items=0-1", 416, "invalid range\n", ""},
      {"bytes=0-9,0-9", 200, "0123456789", ""},  // more than the file: ignored
  };
  for (const auto& c : cases) {
    auto r = Request(Port(), "GET", "/digits", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
  }
  // A stale If-Range gets the whole file.
  auto r = Request(Port(), "GET", "/digits", {{"Range", "bytes=0-1"}, {"If-Range", "Mon, 10 Sep 2001 00:00:00 GMT"}});
  EXPECT_EQ(r.status, 200);
  r = Request(Port(), "GET", "/digits", {{"Range", "bytes=0-1"}, {"If-Range", "Sun, 09 Sep 2001 01:46:40 GMT"}});
  EXPECT_EQ(r.status, 206);
  // Several ranges: multipart/byteranges with each part's range.
  r = Request(Port(), "GET", "/digits", {{"Range", "bytes=0-1,4-5"}});
  ASSERT_EQ(r.status, 206);
  std::string ct = r.Header("Content-Type");
  ASSERT_EQ(ct.rfind("multipart/byteranges; boundary=", 0), 0u) << ct;
  std::string b = ct.substr(std::string("multipart/byteranges; boundary=").size());
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 4-5/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n45" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(want.size()));
}

TEST_F(StaticFiles, RedirectsIndexesAndFallThrough) {
  struct {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/sub", 301, "sub/"},
      {"/sub?x=1", 301, "sub/?x=1"},
      {"/sub/index.html", 301, "./"},
      {"/index.html", 301, "./"},
      {"/digits/", 301, "../digits"},
      {"/noindex", 404, ""},  // a folder without index.html: not served
      {"/noindex/", 404, ""},
      {"/missing.txt", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = Request(Port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found") << c.target;
    }
  }
  EXPECT_EQ(Request(Port(), "GET", "/noindex/file.txt").body, "inner");
}

// Only regular files are served. Opening a FIFO for reading would wait for
// a writer, holding the connection's thread for good.
TEST_F(StaticFiles, SpecialFilesAreNotServedAndDoNotBlock) {
  const std::string fifo = pub_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto r = Request(Port(), "GET", "/pipe", {}, "", 3000);
  // Should the server wait in open(), a writer that comes and goes frees it.
  int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (w >= 0) ::close(w);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST_F(StaticFiles, NeverLeavesTheRoot) {
  const char* attempts[] = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/..%2fsecret.txt",
      "/sub/..%2f..%2fsecret.txt",
      "/sub/../../secret.txt",
      "/..%5csecret.txt",
      "/..\\secret.txt",
      "/%2e%2e%5c%2e%2e%5csecret.txt",
      "/../public-secret.txt",
      "//../secret.txt",
      "/./../secret.txt",
      "/digits%00/../../secret.txt",
      "/%00",
      "/....//secret.txt",
      "/%252e%252e/secret.txt",
      "/..%2fpublic/../secret.txt",
  };
  for (const char* a : attempts) {
    testsupport::Connection c(Port());
    ASSERT_TRUE(c.SendRaw(std::string("GET ") + a + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string raw = c.ReadUntilClose(3000);
    EXPECT_EQ(raw.find("TOP-SECRET"), std::string::npos) << a;
    EXPECT_NE(raw.find("HTTP/1.1 "), std::string::npos) << a;
  }
  // A cleaned path inside the root is still served.
  EXPECT_EQ(Request(Port(), "GET", "/sub/../digits").body, "0123456789");
  EXPECT_EQ(Request(Port(), "GET", "/../digits").body, "0123456789");
}

// A context whose body writes all fail, as they do once the client has gone
// (or all succeed when `fail` is off). SendFile is the context's own, so
// the handler cannot count on the transport to mark the reply cut off.
class CutContext : public testsupport::FakeContext {
 public:
  explicit CutContext(bool fail) : fail_(fail) {}
  web::Error WriteBody(std::string_view d) override {
    if (!fail_) return FakeContext::WriteBody(d);
    committed = true;
    return web::Error::New("connection reset by peer");
  }
  web::Error WriteFileBody(int, int64_t, int64_t) override { return result(); }
  web::Error SendFile(int code, int, int64_t, int64_t, std::string_view,
                      const std::vector<std::pair<std::string, std::string>>&) override {
    Status(code);
    committed = true;
    return result();
  }

 private:
  web::Error result() const { return fail_ ? web::Error::New("connection reset by peer") : web::Error(); }
  bool fail_;
};

// Every reply whose body fails to go out is marked broken, so the client
// never takes a cut-off body for a whole one; a reply that went out is not.
TEST(CutReplies, AFailedBodyWriteBreaksTheReply) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "digits", "0123456789");
  web::Engine engine;
  engine.Use(web::Static("/", dir.Path()));
  struct {
    const char* name;
    const char* path;
    const char* range;
    int status;
  } cases[] = {
      {"no route and no file: the 404 body", "/missing", "", 404},
      {"a whole file", "/digits", "", 200},
      {"one range", "/digits", "bytes=0-3", 206},
      {"several ranges", "/digits", "bytes=0-1,4-5", 206},
  };
  for (const auto& c : cases) {
    for (bool fail : {false, true}) {
      CutContext ctx(fail);
      ctx.path = ctx.raw_path = c.path;
      if (*c.range != '\0') ctx.req_headers.emplace_back("Range", c.range);
      engine.Serve(ctx);
      EXPECT_EQ(ctx.status, c.status) << c.name << (fail ? ", failing" : "");
      EXPECT_EQ(ctx.broken, fail) << c.name << (fail ? ", failing" : "");
    }
  }
}

}  // namespace
