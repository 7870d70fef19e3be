// The HTTP server and engine inside the test process: routing, chains,
// replies, framing and the access log.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/handlers/settings/handler.h"
#include "src/handlers/util/util.h"
#include "src/web/context_base.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "tests/support/error_assert.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"

using testsupport::Connection;
using testsupport::InProcServer;
using testsupport::Request;

namespace {

class ReleaseMode : public ::testing::Environment {
 public:
  void SetUp() override { web::SetMode(web::Mode::Release); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ReleaseMode);

using testsupport::H;

}  // namespace

TEST(Engine, ChainOrderContinueAbortAndHandlerName) {
  auto e = std::make_shared<web::Engine>();
  std::vector<std::string>* trace = new std::vector<std::string>();
  std::shared_ptr<std::vector<std::string>> keep(trace);
  std::mutex mu;
  auto rec = [&mu, trace](const std::string& s) {
    std::lock_guard<std::mutex> l(mu);
    trace->push_back(s);
  };
  e->Use(H("mw.One", [rec](web::Context& c) {
    rec("one-before");
    c.Next();
    rec("one-after");
  }));
  e->Use(H("mw.Two", [rec](web::Context& c) {
    rec("two:" + c.HandlerName());
    if (c.GetHeader("X-Stop") == "1") {
      c.AbortWithStatus(401);
      return;
    }
  }));
  auto v1 = e->Group("/v1");
  auto g = v1.Group("/things");
  g.GET("/list", H("pkg.Things.List", [rec](web::Context& c) {
    rec("handler");
    c.Data(200, "text/plain", "listed");
  }));
  InProcServer s(e);
  ASSERT_NE(s.Port(), 0);

  auto r = Request(s.Port(), "GET", "/v1/things/list");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "listed");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(*trace, (std::vector<std::string>{"one-before", "two:pkg.Things.List", "handler", "one-after"}));
    trace->clear();
  }
  r = Request(s.Port(), "GET", "/v1/things/list", {{"X-Stop", "1"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(*trace, (std::vector<std::string>{"one-before", "two:pkg.Things.List", "one-after"}));
    trace->clear();
  }
  // No route: the middleware run, the handler name is the last middleware's.
  r = Request(s.Port(), "POST", "/v1/things/list");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(*trace, (std::vector<std::string>{"one-before", "two:mw.Two", "one-after"}));
  }
}

TEST(Engine, TrailingSlashRedirectsSkipMiddleware) {
  auto e = std::make_shared<web::Engine>();
  std::atomic<int> calls{0};
  e->Use(H("mw.Count", [&calls](web::Context& c) { calls++; }));
  e->GET("/v1/fs/files", H("x.Files", [](web::Context& c) { c.Data(200, "text/plain", "f"); }));
  e->POST("/v1/fs/dirs", H("x.Dirs", [](web::Context& c) { c.Data(200, "text/plain", "d"); }));
  e->GET("/v1/slashed/", H("x.Slashed", [](web::Context& c) { c.Data(200, "text/plain", "s"); }));
  InProcServer s(e);

  struct Case {
    std::string method, target;
    testsupport::Headers headers;
    int status;
    std::string location;
  } cases[] = {
      {"GET", "/v1/fs/files/", {}, 301, "/v1/fs/files"},
      {"GET", "/v1/fs/files/?fp=a%20b", {}, 301, "/v1/fs/files?fp=a%20b"},
      {"POST", "/v1/fs/dirs/", {}, 307, "/v1/fs/dirs"},
      {"GET", "/v1/slashed", {}, 301, "/v1/slashed/"},
      {"GET", "/v1/fs/files/", {{"X-Forwarded-Prefix", "/api"}}, 301, "/api/v1/fs/files"},
      {"GET", "/v1/fs/files/", {{"X-Forwarded-Prefix", "//a/../b<script>"}}, 301, "/bscript/v1/fs/files"},
  };
  for (const auto& c : cases) {
    auto r = Request(s.Port(), c.method, c.target, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.method << " " << c.target;
  }
  EXPECT_EQ(calls.load(), 0);
  // The method counts: no redirect to a route of another method.
  auto r = Request(s.Port(), "DELETE", "/v1/fs/files/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(calls.load(), 1);
}

TEST(Engine, JSONRenderingAndBodylessStatuses) {
  auto e = std::make_shared<web::Engine>();
  e->GET("/json", H("x.J", [](web::Context& c) {
    boost::json::object o;
    o["b"] = "<a&b>";
    o["a"] = 1.5;
    o["n"] = nullptr;
    c.JSON(201, o);
  }));
  e->GET("/s/:code", H("x.S", [](web::Context& c) {}));
  for (int code : {204, 304, 200}) {
    e->GET("/code" + std::to_string(code), H("x.C", [code](web::Context& c) {
      c.JSON(code, boost::json::object{{"error", "nope"}});
    }));
  }
  InProcServer s(e);
  auto r = Request(s.Port(), "GET", "/json");
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, R"({"b":"\u003ca\u0026b\u003e","a":1.5,"n":null})");
  for (int code : {204, 304}) {
    auto rr = Request(s.Port(), "GET", "/code" + std::to_string(code));
    EXPECT_EQ(rr.status, code);
    EXPECT_EQ(rr.body, "");
    EXPECT_EQ(rr.Header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(rr.Has("Content-Length"));
    EXPECT_FALSE(rr.Has("Transfer-Encoding"));
  }
  r = Request(s.Port(), "HEAD", "/json");
  EXPECT_EQ(r.status, 404);  // HEAD is a method of its own
}

TEST(Engine, HealthProbeAndKeepAlive) {
  auto e = std::make_shared<web::Engine>();
  auto svc = settings::NewSettingsSvc(nullptr, nullptr);
  e->Group("/v1").Group("/settings").OPTIONS("/health", H("settings.SettingsSvc.Health", [svc](web::Context& c) {
    svc->Health(c);
  }));
  InProcServer s(e);
  Connection c(s.Port());
  for (int i = 0; i < 5; ++i) {
    auto r = c.Request("OPTIONS", "/v1/settings/health");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, R"({"msg":"OK"})");
    EXPECT_EQ(r.Header("Content-Length"), "12");
    EXPECT_FALSE(r.Has("Connection"));
  }
  // Pipelined requests on one connection are answered in order.
  ASSERT_TRUE(c.SendRaw(
      "OPTIONS /v1/settings/health HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
      "OPTIONS /v1/settings/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().status, 200);
  EXPECT_EQ(c.ReadResponse().status, 404);
  auto last = c.ReadResponse();
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(2000));

  // HTTP/1.0: closed unless asked to keep alive.
  Connection old(s.Port());
  ASSERT_TRUE(old.SendRaw("OPTIONS /v1/settings/health HTTP/1.0\r\n\r\n"));
  auto r10 = old.ReadResponse();
  EXPECT_EQ(r10.status, 200);
  EXPECT_TRUE(old.WaitClosed(2000));
  Connection ka(s.Port());
  ASSERT_TRUE(ka.SendRaw("OPTIONS /v1/settings/health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto rk = ka.ReadResponse();
  EXPECT_EQ(rk.Header("Connection"), "keep-alive");
  EXPECT_EQ(ka.Request("OPTIONS", "/v1/settings/health").status, 200);
}

namespace {

class Chunks : public io::Reader {
 public:
  explicit Chunks(int n) : left_(n) {}
  std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
    if (left_ == 0) return {0, errors::ErrEOF};
    --left_;
    std::string piece = "piece" + std::to_string(left_) + ";";
    std::memcpy(buf, piece.data(), std::min(n, piece.size()));
    return {std::min(n, piece.size()), {}};
  }

 private:
  int left_;
};

}  // namespace

TEST(Streams, ReaderFileAndPipeBodies) {
  char tmpl[] = "/tmp/ferrydock-sendfile-XXXXXX";
  int file = ::mkstemp(tmpl);
  ASSERT_GE(file, 0);
  ::unlink(tmpl);
  ASSERT_EQ(::write(file, "0123456789", 10), 10);

  auto e = std::make_shared<web::Engine>();
  e->GET("/reader", H("t.R", [](web::Context& c) {
    Chunks src(3);
    c.SetHeader("X-Preset", "kept");
    EXPECT_FALSE(c.DataFromReader(200, -1, "text/plain", src, {{"X-Preset", "lost"}, {"X-Extra", "1"}}));
  }));
  e->GET("/reader-sized", H("t.RS", [](web::Context& c) {
    Chunks src(2);
    EXPECT_FALSE(c.DataFromReader(206, 14, "application/x-test", src, {}));
  }));
  e->GET("/file", H("t.F", [file](web::Context& c) {
    EXPECT_FALSE(c.SendFile(200, file, 3, 4, "application/octet-stream", {{"Content-Range", "bytes 3-6/10"}}));
  }));
  e->GET("/pipe", H("t.P", [](web::Context& c) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::thread writer([fd = p[1]] {
      std::string data(100000, 'p');
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    web::Error err = c.SendFile(200, p[0], 0, 100000, "application/octet-stream", {});
    writer.join();
    ::close(p[0]);
    EXPECT_OK(err);
  }));
  InProcServer s(e);

  auto r = Request(s.Port(), "GET", "/reader");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, "piece2;piece1;piece0;");
  EXPECT_EQ(r.Header("X-Preset"), "kept");
  EXPECT_EQ(r.Header("X-Extra"), "1");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");

  r = Request(s.Port(), "GET", "/reader-sized");
  EXPECT_EQ(r.status, 206);
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), "14");
  EXPECT_EQ(r.body, "piece1;piece0;");

  Connection c(s.Port());
  r = c.Request("GET", "/file");
  EXPECT_EQ(r.body, "3456");
  EXPECT_EQ(r.Header("Content-Range"), "bytes 3-6/10");
  r = c.Request("HEAD", "/file");
  EXPECT_EQ(r.status, 404);  // no HEAD route
  r = c.Request("GET", "/pipe");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 100000u);
  EXPECT_TRUE(r.body == std::string(100000, 'p'));
  ::close(file);
}

TEST(Listen, AddressForms) {
  auto e = std::make_shared<web::Engine>();
  e->GET("/", H("t.Root", [](web::Context& c) { c.Data(200, "text/plain", c.ClientIP()); }));
  {
    web::HttpServer bad({"127.0.0.1:99999"}, e);
    EXPECT_EQ(bad.Listen().Message(), "listen tcp 127.0.0.1:99999: address 99999: invalid port");
    web::HttpServer noport({"127.0.0.1"}, e);
    EXPECT_TRUE(noport.Listen());
  }
  web::ServerConfig v4;
  v4.addr = "localhost:0";
  InProcServer a(e, v4);
  ASSERT_NE(a.Port(), 0);
  EXPECT_EQ(Request(a.Port(), "GET", "/").body, "127.0.0.1");
  // An IPv6 literal in brackets, where the system has IPv6 loopback.
  web::ServerConfig v6;
  v6.addr = "[::1]:0";
  web::HttpServer probe(v6, e);
  if (probe.Listen()) GTEST_SKIP() << "no IPv6 loopback";
  EXPECT_GT(probe.Port(), 0);
}
