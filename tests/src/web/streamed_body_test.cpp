// Request bodies streamed in parts (Context::ReadBodyPart) and prefix
// routes: the HTTP server and engine inside the test process.
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"

namespace {

using testsupport::Connection;
using testsupport::H;
using testsupport::InProcServer;

// FNV-1a, so that a reply names the exact bytes a handler was handed.
uint64_t Fnv(uint64_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ULL;
  return h;
}
constexpr uint64_t kFnvStart = 14695981039346656037ULL;

std::string Describe(uint64_t n, uint64_t h) { return std::to_string(n) + ":" + std::to_string(h); }

// Routes that stream their body through a small buffer and answer with
// what they were handed and how the stream ended.
struct Fixture {
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<InProcServer> server;

  explicit Fixture(int64_t read_timeout_ms = 0) {
    web::SetMode(web::Mode::Release);
    engine = std::make_shared<web::Engine>();
    auto stream = [](web::Context& c) {
      char buf[7];
      uint64_t n = 0, h = kFnvStart;
      for (;;) {
        auto [k, err] = c.ReadBodyPart(buf, sizeof buf);
        n += k;
        h = Fnv(h, buf, k);
        if (err) return c.Data(200, "text/plain", "error " + err.Message() + " after " + std::to_string(n));
        if (k == 0) break;
      }
      const auto len = c.BodyLength();
      c.Data(200, "text/plain", Describe(n, h) + (len ? " declared " + std::to_string(*len) : " chunked"));
    };
    engine->Handle("PUT", "/stream", H("t.Stream", stream));
    engine->Handle("PUT", "/small", H("t.Small", stream), 20);
    server = std::make_unique<InProcServer>(engine, web::ServerConfig{"127.0.0.1:0", read_timeout_ms});
  }
  int Port() const { return server->Port(); }
};

std::string Body(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

std::string Chunked(const std::string& body, size_t piece) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += piece) {
    const size_t n = std::min(piece, body.size() - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + body.substr(at, n) + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Whole bodies of both framings arrive byte for byte, in parts smaller than
// any read, and the connection takes the next request after each.
TEST(StreamedBody, BothFramingsArriveWholeAndKeepTheConnection) {
  Fixture f;
  Connection c(f.Port());
  const std::string big = Body(3 << 20);
  const uint64_t hb = Fnv(kFnvStart, big.data(), big.size());
  struct Case {
    const char* what;
    std::string head, body, want;
  } cases[] = {
      {"length", "Content-Length: " + std::to_string(big.size()) + "\r\n", big,
       Describe(big.size(), hb) + " declared " + std::to_string(big.size())},
      {"chunked, odd pieces", "Transfer-Encoding: chunked\r\n", Chunked(big, 99991), Describe(big.size(), hb) + " chunked"},
      {"chunked, tiny pieces", "Transfer-Encoding: chunked\r\n", Chunked(Body(5000), 3),
       Describe(5000, Fnv(kFnvStart, Body(5000).data(), 5000)) + " chunked"},
      {"empty", "Content-Length: 0\r\n", "", Describe(0, kFnvStart) + " declared 0"},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(c.SendRaw("PUT /stream HTTP/1.1\r\nHost: x\r\n" + k.head + "\r\n" + k.body)) << k.what;
    auto r = c.ReadResponse("PUT", 10000);
    EXPECT_EQ(r.status, 200) << k.what << r.error;
    EXPECT_EQ(r.body, k.want) << k.what;
    EXPECT_NE(r.Header("Connection"), "close") << k.what;
  }
}

// Past the route's limit: a declared length is refused before any byte is
// handed out (a short one is read past, so the connection goes on); a
// chunked body when it gets there, which closes the connection.
TEST(StreamedBody, LimitsRefuseAndClose) {
  Fixture f;
  struct Case {
    const char* what;
    std::string head, body, want, connection;
  } cases[] = {
      {"declared", "Content-Length: 21\r\n", std::string(21, 'x'), "error http: request body too large after 0", ""},
      {"chunked", "Transfer-Encoding: chunked\r\n", Chunked(std::string(40, 'x'), 5),
       "error http: request body too large after 20", "close"},
  };
  for (const Case& k : cases) {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("PUT /small HTTP/1.1\r\nHost: x\r\n" + k.head + "\r\n" + k.body)) << k.what;
    auto r = c.ReadResponse("PUT", 5000);
    EXPECT_EQ(r.body, k.want) << k.what;
    EXPECT_EQ(r.Header("Connection"), k.connection) << k.what;
  }
}

// A client that ends its side halfway: the handler keeps every byte that
// came, learns that the body stopped, and can still answer.
TEST(StreamedBody, AStoppedBodyKeepsWhatCame) {
  Fixture f;
  for (bool chunked : {false, true}) {
    Connection c(f.Port());
    const std::string half = Body(100000);
    std::string req = "PUT /stream HTTP/1.1\r\nHost: x\r\n";
    req += chunked ? "Transfer-Encoding: chunked\r\n\r\n" + Chunked(half, 1000).substr(0, Chunked(half, 1000).size() - 5)
                   : "Content-Length: 200000\r\n\r\n" + half;
    ASSERT_TRUE(c.SendRaw(req));
    ::shutdown(c.fd(), SHUT_WR);
    auto r = c.ReadResponse("PUT", 5000);
    EXPECT_EQ(r.body, "error http: request body incomplete after 100000") << chunked;
    EXPECT_EQ(r.Header("Connection"), "close") << chunked;
  }
}

// While a body streams, the read timeout bounds each wait, not the whole
// request: a slow upload that keeps coming is taken whole, one that stalls
// longer than the timeout is cut.
TEST(StreamedBody, TheReadTimeoutBoundsEachWait) {
  Fixture f(400);
  const std::string piece = Body(1000);
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n"));
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      ASSERT_TRUE(c.SendRaw(piece));
    }
    std::string all;
    for (int i = 0; i < 8; ++i) all += piece;
    auto r = c.ReadResponse("PUT", 5000);
    EXPECT_EQ(r.body, Describe(8000, Fnv(kFnvStart, all.data(), all.size())) + " declared 8000");
  }
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("PUT /stream HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n" + piece));
    auto r = c.ReadResponse("PUT", 5000);
    EXPECT_EQ(r.body, "error http: request body incomplete after 1000");
  }
}

// A client that waits for "100 Continue" gets it when the handler starts
// to read, and not when the declared length is refused.
TEST(StreamedBody, ContinueIsSentWhenTheBodyIsWanted) {
  Fixture f;
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("PUT /stream HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
    auto interim = c.ReadResponse("PUT", 5000, true);
    EXPECT_EQ(interim.status, 100);
    ASSERT_TRUE(c.SendRaw("hello"));
    auto r = c.ReadResponse("PUT", 5000);
    EXPECT_EQ(r.body, Describe(5, Fnv(kFnvStart, "hello", 5)) + " declared 5");
  }
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("PUT /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 50\r\n\r\n"));
    auto r = c.ReadResponse("PUT", 5000, true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "error http: request body too large after 0");
  }
}

// Prefix routes: which route takes which request.
TEST(PrefixRoutes, ExactThenLongestPrefixThenMethod) {
  web::SetMode(web::Mode::Release);
  auto engine = std::make_shared<web::Engine>();
  auto named = [](std::string name) {
    return H("t." + name, [name](web::Context& c) { c.Data(200, "text/plain", name + " " + c.Path()); });
  };
  engine->GET("/dav/exact", named("Exact"));
  engine->HandlePrefix("*", "/dav/", named("DavAny"));
  engine->HandlePrefix("GET", "/dav/", named("DavGet"));
  engine->HandlePrefix("*", "/dav/deep/", named("Deep"));
  engine->HandlePrefix("POST", "/v1/s", named("Share"));  // the last "/" is added
  engine->GET("/v1/shares", named("Shares"));
  InProcServer server(engine, web::ServerConfig{"127.0.0.1:0"});
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/dav/exact", 200, "Exact /dav/exact"},
      {"GET", "/dav/a/b.txt", 200, "DavGet /dav/a/b.txt"},
      {"PROPFIND", "/dav/a/", 200, "DavAny /dav/a/"},
      {"MKCOL", "/dav", 200, "DavAny /dav"},
      {"GET", "/dav", 200, "DavGet /dav"},
      {"GET", "/dav/deep/x", 200, "Deep /dav/deep/x"},
      {"GET", "/dav/deep", 200, "Deep /dav/deep"},
      {"GET", "/dav/%64eep/x", 200, "Deep /dav/deep/x"},
      {"GET", "/davx", 404, "404 page not found"},
      {"POST", "/v1/s/abc/files", 200, "Share /v1/s/abc/files"},
      {"GET", "/v1/s/abc/files", 404, "404 page not found"},
      {"GET", "/v1/shares", 200, "Shares /v1/shares"},
  };
  Connection c(server.Port());
  for (const Case& k : cases) {
    auto r = c.Request(k.method, k.target);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r.body, k.body) << k.method << " " << k.target;
  }
  EXPECT_THROW(engine->HandlePrefix("*", "/dav/", named("Again")), std::logic_error);
  EXPECT_THROW(engine->HandlePrefix("*", "/", named("Root")), std::logic_error);
}

}  // namespace
