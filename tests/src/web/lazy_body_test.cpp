// Request bodies read when a handler asks for them, within the route's
// limit, and replies to clients that stop reading: the HTTP server and
// engine inside the test process.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"

namespace {

using testsupport::Connection;
using testsupport::InProcServer;
using Clock = std::chrono::steady_clock;

using testsupport::H;

// A gate that refuses requests without "X-Pass" before any handler runs,
// and routes that read their body (the most given) or ignore it.
struct Fixture {
  std::atomic<int> reads{0};
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<InProcServer> server;

  explicit Fixture(web::ServerConfig cfg = {}) {
    web::SetMode(web::Mode::Release);
    engine = std::make_shared<web::Engine>();
    engine->Use(H("t.Gate", [](web::Context& c) {
      if (!c.HasHeader("X-Pass")) c.AbortWithStatus(401);
    }));
    auto size = [this](web::Context& c) {
      ++reads;
      web::Error err = c.ReadBody();
      if (err) {
        c.Data(413, "text/plain", err.Message() + " (" + std::to_string(c.Body().size()) + ")");
        return;
      }
      c.Data(200, "text/plain", std::to_string(c.Body().size()));
    };
    engine->Handle("POST", "/small", H("t.Small", size), 1000);
    engine->Handle("POST", "/any", H("t.Any", size));
    engine->GET("/ignore", H("t.Ignore", [](web::Context& c) { c.Data(200, "text/plain", "ignored"); }));
    engine->GET("/endless", H("t.Endless", [](web::Context& c) {
      struct Endless : io::Reader {
        std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
          std::memset(buf, 'x', n);
          return {n, {}};
        }
      } src;
      // It ends when the server gives up on the client; the test watches that.
      (void)c.DataFromReader(200, -1, "application/octet-stream", src, {});
    }));
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
    server = std::make_unique<InProcServer>(engine, cfg);
  }
  int Port() const { return server->Port(); }
};

std::string Chunked(size_t total, size_t piece) {
  std::string out;
  for (size_t at = 0; at < total; at += piece) {
    const size_t n = std::min(piece, total - at);
    char line[32];
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line + std::string(n, 'c') + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// A refused request is answered before its body is sent: nothing waits
// for it, and the connection closes since the body is long. A passed one
// is read.
TEST(LazyBody, MiddlewareDecidesBeforeTheBodyIsRead) {
  Fixture f;
  Connection c(f.Port());
  ASSERT_TRUE(c.SendRaw("POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 268435456\r\n\r\n" + std::string(1000, 'b')));
  auto r = c.ReadResponse("POST", 5000);
  EXPECT_EQ(r.status, 401) << r.error;
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(5000));
  EXPECT_EQ(f.reads, 0);
  r = testsupport::Request(f.Port(), "POST", "/any", {{"X-Pass", "1"}}, std::string(3 << 20, 'b'));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, std::to_string(3 << 20));
}

// Over the route's limit, in either framing, ReadBody refuses and Body is
// empty; a short body of known length is then read past, a chunked one
// closes the connection. At the limit, or without one, the body is read.
TEST(LazyBody, RouteLimitInBothFramings) {
  Fixture f;
  struct Case {
    const char* name;
    const char* target;
    std::string framing;  // header line
    std::string body;
    int status;
    std::string reply;
    bool keep;
  };
  const std::string over(1001, 'o');
  const Case cases[] = {
      {"length, one over", "/small", "Content-Length: 1001\r\n", over, 413, "http: request body too large (0)", true},
      {"length, at the limit", "/small", "Content-Length: 1000\r\n", over.substr(1), 200, "1000", true},
      {"chunked, over", "/small", "Transfer-Encoding: chunked\r\n", Chunked(1500, 300), 413,
       "http: request body too large (0)", false},
      {"chunked, at the limit", "/small", "Transfer-Encoding: chunked\r\n", Chunked(1000, 300), 200, "1000", true},
      {"no limit", "/any", "Content-Length: 1001\r\n", over, 200, "1001", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw(std::string("POST ") + tc.target + " HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n" + tc.framing +
                          "\r\n" + tc.body));
    auto r = c.ReadResponse("POST", 5000);
    EXPECT_EQ(r.status, tc.status) << r.error;
    EXPECT_EQ(r.body, tc.reply);
    EXPECT_EQ(r.Header("Connection") == "close", !tc.keep);
    if (tc.keep) {
      EXPECT_EQ(c.Request("GET", "/ignore", {{"X-Pass", "1"}}).body, "ignored");
    }
  }
}

// A body nobody asked for is read past when it is short, so that the
// pipelined request after it is answered; a long one, a chunked one, or
// one the client holds back for "100 Continue", closes the connection
// instead. "100 Continue" goes out only when the body is wanted.
TEST(LazyBody, UnreadBodiesAndContinue) {
  Fixture f;
  const std::string next = "GET /ignore HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool goes_on;
  };
  const Case cases[] = {
      {"short, refused", "POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 's'), true},
      {"short, ignored", "GET /ignore HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nContent-Length: 7\r\n\r\nignored", true},
      {"long, refused", "POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(2000000, 'l'),
       false},
      {"chunked, refused", "POST /any HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(10, 5), false},
      {"held back, refused", "POST /any HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c(f.Port());
    // The long body is still going out while its reply comes.
    std::thread sender([&] { (void)c.SendRaw(tc.request + next); });
    auto r = c.ReadResponse("POST", 5000, true);
    sender.join();
    EXPECT_NE(r.status, 100);
    EXPECT_EQ(r.Header("Connection") == "close", !tc.goes_on);
    if (tc.goes_on) {
      EXPECT_EQ(c.ReadResponse("GET", 5000).body, "ignored");
    } else {
      EXPECT_TRUE(c.WaitClosed(5000));
    }
  }
  EXPECT_EQ(f.reads, 0);
  // Wanted: "100 Continue" first, then the body.
  Connection c(f.Port());
  ASSERT_TRUE(c.SendRaw("POST /any HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(c.ReadResponse("POST", 5000, true).status, 100);
  ASSERT_TRUE(c.SendRaw("hello"));
  EXPECT_EQ(c.ReadResponse("POST", 5000).body, "5");
}

// A client that stops reading is cut off after the stall bound, though the
// reply has no write deadline.
TEST(WriteStall, AReplyWithoutProgressIsClosed) {
  web::ServerConfig cfg;
  cfg.write_stall_ms = 300;
  Fixture f(cfg);
  Connection c(f.Port());
  int small = 64 << 10;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(c.SendRaw("GET /endless HTTP/1.1\r\nHost: x\r\nX-Pass: 1\r\n\r\n"));
  const auto start = Clock::now();
  for (int i = 0; i < 100 && f.server->Server().ActiveConnections() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  while (f.server->Server().ActiveConnections() != 0 && Clock::now() - start < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(f.server->Server().ActiveConnections(), 0) << "the stalled reply still holds its connection";
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(c.WaitClosed(10000));
}

}  // namespace
