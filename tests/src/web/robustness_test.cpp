// The server under abuse: faults in handlers, garbage, oversized headers,
// slow clients, clients that vanish mid-reply, and the access log.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "src/web/trace.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"

namespace {

using testsupport::Connection;
using testsupport::InProcServer;
using testsupport::Request;
using Clock = std::chrono::steady_clock;

class Pipe {
 public:
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    rd_ = p[0];
    wr_ = p[1];
  }
  ~Pipe() {
    ::close(rd_);
    ::close(wr_);
  }
  int fd() const { return wr_; }
  // What was written so far, waiting up to wait_ms for at least one byte
  // and then until nothing more comes for a moment (the access log writes
  // its lines in batches, a little after the replies).
  std::string Take(int wait_ms = 1000) { return TakeUntil("", wait_ms); }
  // The same, waiting up to wait_ms for `text` in particular.
  std::string TakeUntil(const std::string& text, int wait_ms = 3000) {
    std::string out;
    auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    auto quiet_since = Clock::now();
    for (;;) {
      char buf[8192];
      ssize_t n;
      bool got = false;
      while ((n = ::read(rd_, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        got = true;
      }
      auto now = Clock::now();
      if (got) quiet_since = now;
      bool found = text.empty() ? !out.empty() : out.find(text) != std::string::npos;
      if (found && now - quiet_since >= std::chrono::milliseconds(20)) return out;
      if (now >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  int rd_, wr_;
};

web::NamedHandler H(std::string name, web::HandlerFunc f) { return {std::move(name), std::move(f)}; }

int CountDir(const char* path) {
  DIR* d = ::opendir(path);
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// An endless source of bytes.
class Endless : public io::Reader {
 public:
  std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
    std::memset(buf, 'x', n);
    return {n, {}};
  }
};

// Fails after a few reads.
class Failing : public io::Reader {
 public:
  std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
    if (++reads_ > 3) return {0, web::Error::New("disk on fire")};
    std::memset(buf, 'y', 10);
    return {10, {}};
  }

 private:
  int reads_ = 0;
};

struct Fixture {
  Pipe log, faults;
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<InProcServer> server;

  explicit Fixture(web::ServerConfig cfg = {}) {
    // The fault reports carry the thrower's trace, as in the binary.
    web::EnableThrowTraces();
    web::SetMode(web::Mode::Release);
    engine = std::make_shared<web::Engine>();
    engine->Use(web::LoggerTo(log.fd(), false));
    engine->Use(web::RecoveryTo(faults.fd()));
    engine->GET("/ok", H("t.Ok", [](web::Context& c) { c.Data(200, "text/plain", "fine"); }));
    engine->GET("/throw", H("t.Throw", [](web::Context& c) {
      c.SetHeader("Content-Length", "99");
      throw std::runtime_error("handler blew up");
    }));
    engine->GET("/mustget", H("t.MustGet", [](web::Context& c) { c.Data(200, "text/plain", c.MustGet("user")); }));
    engine->GET("/endless", H("t.Endless", [](web::Context& c) {
      Endless src;
      // It ends when the client hangs up; what the client saw is the test.
      (void)c.DataFromReader(200, -1, "application/octet-stream", src, {});
    }));
    engine->GET("/failing", H("t.Failing", [](web::Context& c) {
      Failing src;
      // The source's error cuts the reply; the client's side is checked.
      (void)c.DataFromReader(200, -1, "application/octet-stream", src, {});
    }));
    engine->GET("/fail-json", H("t.FailJSON", [](web::Context& c) {
      c.AddError(web::Error::New("first thing"));
      c.AddError(web::Error::New("public thing"), web::ErrorKind::Public);
      c.AddError(web::Error::New("second thing"));
      c.JSON(400, boost::json::object{{"error", "first thing"}});
    }));
    engine->POST("/echo", H("t.Echo", [](web::Context& c) { c.Data(200, "text/plain", c.Body()); }));
    engine->GET("/echo", H("t.EchoGet", [](web::Context& c) { c.Data(200, "text/plain", c.Body()); }));
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
    server = std::make_unique<InProcServer>(engine, cfg);
  }
  int Port() const { return server->Port(); }
};

TEST(Robustness, AFaultGives500AndTheServerGoesOn) {
  Fixture f;
  Connection c(f.Port());
  auto r = c.Request("GET", "/throw");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  std::string report = f.faults.Take();
  EXPECT_NE(report.find("panic recovered"), std::string::npos) << report;
  EXPECT_NE(report.find("handler blew up"), std::string::npos) << report;
  // The trace is the thrower's: it passes through the chain.
  EXPECT_NE(report.find("web::ContextBase::Next"), std::string::npos) << "no call trace: " << report;
  // The same connection and new ones go on.
  EXPECT_EQ(c.Request("GET", "/ok").body, "fine");
  EXPECT_EQ(Request(f.Port(), "GET", "/mustget").status, 500);
  EXPECT_NE(f.faults.Take().find("Key \"user\" does not exist"), std::string::npos);
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").status, 200);
  std::string log = f.log.TakeUntil("| 500 |");
  EXPECT_NE(log.find("| 500 |"), std::string::npos) << log;
}

TEST(Robustness, DebugModeReportShowsHeadersWithSecretsMasked) {
  Fixture f;
  web::SetMode(web::Mode::Debug);
  auto r = Request(f.Port(), "GET", "/throw", {{"Authorization", "Bearer abc"}, {"Cookie", "tk=secret"}, {"X-Other", "shown"}});
  web::SetMode(web::Mode::Release);
  EXPECT_EQ(r.status, 500);
  std::string report = f.faults.Take();
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_NE(report.find("Cookie: *"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Other: shown"), std::string::npos) << report;
  EXPECT_EQ(report.find("abc"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST(Robustness, GarbageGets400AndTheServerGoesOn) {
  Fixture f;
  const char* garbage[] = {
      "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n",
      "GET\r\n\r\n",
      "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",  // no Host
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const char* g : garbage) {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw(g));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 400) << g;
    EXPECT_EQ(r.Header("Connection"), "close") << g;
    EXPECT_TRUE(c.WaitClosed(3000)) << g;
  }
  // A body framed by an unknown coding cannot be delimited: refused, and its
  // bytes are not taken for a request of their own.
  Connection te(f.Port());
  ASSERT_TRUE(te.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto ter = te.ReadResponse("POST");
  EXPECT_EQ(ter.status, 501);
  EXPECT_EQ(ter.body, "Unsupported transfer encoding");
  EXPECT_TRUE(te.WaitClosed(3000));
  Connection ex(f.Port());
  ASSERT_TRUE(ex.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nExpect: something\r\n\r\nx"));
  EXPECT_EQ(ex.ReadResponse("POST").status, 417);
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").body, "fine");
  // None of them reached the chain.
  std::string log = f.log.Take(200);
  EXPECT_EQ(log.find("| 400 |"), std::string::npos) << log;
}

TEST(Robustness, OversizedHeadersGet431BeforeTheChain) {
  web::ServerConfig cfg;
  cfg.max_header_bytes = 512;
  Fixture f(cfg);
  // 4608 bytes in all are allowed; more are refused.
  std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\n";
  auto with_filler = [&](size_t total) {
    std::string h = head + "X-Fill: ";
    h += std::string(total - h.size() - 4, 'a');
    h += "\r\n\r\n";
    return h;
  };
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw(with_filler(4608)));
    EXPECT_EQ(c.ReadResponse().status, 200);
  }
  EXPECT_NE(f.log.TakeUntil("\"/ok\"").find("\"/ok\""), std::string::npos);
  {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw(with_filler(4700)));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
  }
  {
    // Far more than the limit, still being sent: refused all the same.
    Connection c(f.Port());
    c.SendRaw(head + "X-Big: " + std::string(200000, 'b'));
    EXPECT_EQ(c.ReadResponse().status, 431);
  }
  EXPECT_EQ(f.log.Take(300), "");
  EXPECT_EQ(web::HttpServer::HeaderLimit(0), (1 << 20) + 4096);
  EXPECT_EQ(web::HttpServer::HeaderLimit(-5), (1 << 20) + 4096);
  EXPECT_EQ(web::HttpServer::HeaderLimit(512), 4608);
}

TEST(Robustness, AccessLogLineToTheByte) {
  Fixture f;
  Request(f.Port(), "GET", "/ok?x=1&y=%22", {{"X-Forwarded-For", "203.0.113.9, 10.0.0.1"}});
  std::string line = f.log.Take();
  std::regex want(
      R"(\[WEB\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| {0,12}\S+ \|     203\.0\.113\.9 \| GET      "/ok\?x=1&y=%22"\n)");
  EXPECT_TRUE(std::regex_match(line, want)) << line;
  // The elapsed time is right-aligned in 13 characters.
  size_t bar = line.find("| 200 | ");
  std::string dur = line.substr(bar + 8, line.find(" | ", bar + 8) - bar - 8);
  size_t cps = 0;
  for (char ch : dur) cps += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  EXPECT_EQ(cps, 13u) << "[" << dur << "]";

  Request(f.Port(), "GET", "/fail-json");
  line = f.log.Take();
  EXPECT_NE(line.find("| 400 |"), std::string::npos) << line;
  EXPECT_NE(line.find("|       127.0.0.1 | GET      \"/fail-json\"\nError #01: first thing\nError #02: second thing\n"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("public thing"), std::string::npos);

  Request(f.Port(), "DELETE", "/a\"b");
  line = f.log.Take();
  EXPECT_NE(line.find("| 404 |"), std::string::npos) << line;
  EXPECT_NE(line.find("| DELETE   \"/a\\\"b\"\n"), std::string::npos) << line;
}

TEST(Robustness, ColouredLogLine) {
  Pipe log;
  auto e = std::make_shared<web::Engine>();
  e->Use(web::LoggerTo(log.fd(), true));
  e->PATCH("/p", H("t.P", [](web::Context& c) { c.Status(204); }));
  InProcServer s(e);
  Request(s.Port(), "PATCH", "/p");
  std::string line = log.Take();
  EXPECT_NE(line.find(" |\033[97;42m 204 \033[0m| "), std::string::npos) << line;
  EXPECT_NE(line.find(" |\033[97;42m PATCH   \033[0m \"/p\"\n"), std::string::npos) << line;
}

// Bodies larger than one receive, in either framing, arrive whole; the
// bytes after a body are the next request's, and a smaller or empty body
// after a large one on the same connection holds nothing of it.
TEST(Robustness, LargeBodiesArriveWholeAndTheNextRequestIntact) {
  Fixture f;
  std::mt19937 rng(7);
  std::string big((3u << 20) + 17, '\0');
  for (auto& ch : big) ch = static_cast<char>(rng());
  std::string chunked;
  for (size_t off = 0; off < big.size(); off += (1u << 20) + 3) {
    size_t n = std::min<size_t>((1u << 20) + 3, big.size() - off);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    chunked += size;
    chunked.append(big, off, n);
    chunked += "\r\n";
  }
  chunked += "0\r\n\r\n";
  struct Case {
    const char* name;
    std::string head, body;
  };
  const Case cases[] = {
      {"length", "Content-Length: " + std::to_string(big.size()) + "\r\n", big},
      {"chunked", "Transfer-Encoding: chunked\r\n", chunked},
  };
  for (const auto& tc : cases) {
    Connection c(f.Port());
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\n" + tc.head + "\r\n";
    // In uneven pieces, the first with the head; the next request follows
    // the body's last byte in the same write.
    ASSERT_TRUE(c.SendRaw(head + tc.body.substr(0, 1000))) << tc.name;
    size_t off = 1000;
    for (size_t piece = 70001; off + piece < tc.body.size(); off += piece) {
      ASSERT_TRUE(c.SendRaw(std::string_view(tc.body).substr(off, piece))) << tc.name;
    }
    ASSERT_TRUE(c.SendRaw(tc.body.substr(off) + "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"))
        << tc.name;
    auto r = c.ReadResponse("POST");
    EXPECT_EQ(r.status, 200) << tc.name;
    EXPECT_TRUE(r.body == big) << tc.name << ": " << r.body.size() << " bytes back";
    EXPECT_EQ(c.ReadResponse("POST").body, "hello") << tc.name;
    EXPECT_EQ(c.Request("POST", "/echo", {}, "").body, "") << tc.name;
    EXPECT_EQ(c.Request("POST", "/echo", {}, "abc").body, "abc") << tc.name;
  }
}

// Large bodies behind "Expect: 100-continue" (curl asks for it past 1 MiB),
// sent in uneven pieces, several on one connection: each arrives whole.
TEST(Robustness, LargeBodiesAfterContinueArriveWhole) {
  Fixture f;
  Connection c(f.Port());
  std::mt19937 rng(7);
  for (size_t size : {size_t{3} << 20, size_t{1} << 20, size_t{5} << 20}) {
    std::string body(size + 17, '\0');
    for (char& ch : body) ch = static_cast<char>('a' + rng() % 26);
    ASSERT_TRUE(c.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nExpect: 100-continue\r\n\r\n"));
    ASSERT_EQ(c.ReadResponse("POST", 3000, true).status, 100);
    for (size_t off = 0; off < body.size();) {
      size_t n = std::min(body.size() - off, size_t{65536} + rng() % 300000);
      ASSERT_TRUE(c.SendRaw(body.substr(off, n)));
      off += n;
    }
    auto r = c.ReadResponse("POST");
    ASSERT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == body) << "body of " << body.size() << " bytes came back as " << r.body.size()
                                << " bytes, or changed";
  }
}

// Requests sent back to back in one write, bodies in both framings among
// them: each handler sees its own body only, answers come in order.
TEST(Robustness, PipelinedBodiesStayApart) {
  Fixture f;
  Connection c(f.Port());
  ASSERT_TRUE(c.SendRaw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nde\r\n0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nPOST /echo"
      "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  for (const char* want : {"abc", "de", "", "POST /echo", "fine", "hello"}) {
    auto r = c.ReadResponse("POST");
    ASSERT_EQ(r.status, 200) << want << " " << r.error;
    EXPECT_EQ(r.body, want);
  }
}

// A body longer than what a declared length reserves up front still
// arrives whole, and the connection serves small bodies after it.
TEST(Robustness, BodyBeyondTheUpfrontReservation) {
  Fixture f;
  Connection c(f.Port());
  std::mt19937 rng(3);
  std::string big((65u << 20) + 5, '\0');
  for (size_t i = 0; i + 4 <= big.size(); i += 4) {
    uint32_t v = rng();
    std::memcpy(&big[i], &v, 4);
  }
  auto r = c.Request("POST", "/echo", {}, big, 30000);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.body == big) << "came back as " << r.body.size() << " bytes, or changed";
  EXPECT_EQ(c.Request("POST", "/echo", {}, "tail").body, "tail");
}

// A connection left idle after a large body holds no buffer for it: the
// memory in use grows by about one body, not by one per connection.
TEST(Robustness, IdleConnectionsHoldNoBodyBuffers) {
  web::SetMode(web::Mode::Release);
  auto engine = std::make_shared<web::Engine>();
  engine->POST("/size", H("t.Size", [](web::Context& c) { c.Data(200, "text/plain", std::to_string(c.Body().size())); }));
  InProcServer server(engine);
  const std::string body(6u << 20, 'x');
  auto inUse = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;  // heap and mapped blocks handed out
  };
  const size_t before = inUse();
  std::vector<std::unique_ptr<Connection>> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(std::make_unique<Connection>(server.Port()));
    auto r = idle.back()->Request("POST", "/size", {}, body);
    ASSERT_EQ(r.status, 200) << r.error;
    ASSERT_EQ(r.body, std::to_string(body.size()));
  }
  const size_t grown = inUse() - std::min(before, inUse());
  EXPECT_LT(grown, 5 * body.size()) << grown << " bytes in use after 12 idle connections";
}

TEST(Robustness, ChunkedBodiesExpectContinueAndStreams) {
  Fixture f;
  Connection c(f.Port());
  ASSERT_TRUE(c.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  EXPECT_EQ(c.ReadResponse().body, "hello world");
  // 100 Continue comes before the body is sent.
  ASSERT_TRUE(c.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.ReadResponse("POST", 3000, true);
  EXPECT_EQ(interim.status, 100);
  ASSERT_TRUE(c.SendRaw("body"));
  EXPECT_EQ(c.ReadResponse("POST").body, "body");
  // An unknown length streams chunked; a failing source cuts the reply off
  // without a final chunk, so the client cannot take it for whole.
  Connection f2(f.Port());
  ASSERT_TRUE(f2.SendRaw("GET /failing HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string raw = f2.ReadUntilClose(3000);
  EXPECT_NE(raw.find("Transfer-Encoding: chunked"), std::string::npos) << raw;
  EXPECT_NE(raw.find("yyyyyyyyyy"), std::string::npos);
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << raw;
}

TEST(Robustness, SlowClientsDoNotDelayOthersAndAreCutOff) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = 1500;
  Fixture f(cfg);
  std::vector<std::unique_ptr<Connection>> slow;
  for (int i = 0; i < 200; ++i) {
    slow.push_back(std::make_unique<Connection>(f.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    slow.back()->SendRaw("G");
  }
  const std::string line = "ET /ok HTTP/1.1\r\nHost: x\r\n";
  std::atomic<bool> done{false};
  std::thread dripper([&] {
    for (size_t i = 0; i < line.size() && !done; ++i) {
      for (auto& s : slow) s->SendRaw(line.substr(i, 1));
      for (int k = 0; k < 10 && !done; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Normal requests are answered meanwhile (well within their own limit).
  for (int i = 0; i < 5; ++i) {
    auto r = Request(f.Port(), "GET", "/ok", {}, "", 1000);
    EXPECT_EQ(r.status, 200) << r.error;
  }
  // Every slow client is closed by the read timeout, none answered.
  int closed = 0;
  auto until = Clock::now() + std::chrono::seconds(8);
  for (auto& s : slow) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (s->WaitClosed(std::max(left, 1))) ++closed;
  }
  done = true;
  dripper.join();
  EXPECT_EQ(closed, 200);
  // Only the five normal requests reached the chain.
  std::string log = f.log.Take(100);
  size_t lines = 0;
  for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 5u) << log;
}

TEST(Robustness, ResetMidReplyLeavesNoThreadOrDescriptor) {
  web::ServerConfig cfg;
  cfg.write_timeout_ms = 2000;
  Fixture f(cfg);
  // Warm up so that lazily made resources exist before counting.
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").status, 200);
  auto settle = [&] {
    for (int i = 0; i < 300 && f.server->Server().ActiveConnections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  settle();
  int tasks = CountDir("/proc/self/task"), fds = CountDir("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[4096];
    ssize_t got = ::recv(c.fd(), buf, sizeof buf, 0);
    EXPECT_GT(got, 0);
    c.Reset();
  }
  {
    // One that stops reading: the write timeout ends it.
    Connection stuck(f.Port());
    ASSERT_TRUE(stuck.SendRaw("GET /endless HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  }
  settle();
  for (int i = 0; i < 300 && (CountDir("/proc/self/task") > tasks || CountDir("/proc/self/fd") > fds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.server->Server().ActiveConnections(), 0);
  EXPECT_LE(CountDir("/proc/self/task"), tasks);
  EXPECT_LE(CountDir("/proc/self/fd"), fds);
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").status, 200);
}

}  // namespace

namespace {

TEST(Robustness, ReadTimeoutBoundsBodiesAndIdleConnections) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = 600;
  Fixture f(cfg);
  // A body that stops halfway: the connection is closed, the handler never runs.
  Connection half(f.Port());
  ASSERT_TRUE(half.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
  auto start = Clock::now();
  EXPECT_TRUE(half.WaitClosed(5000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(300));
  // A kept-alive connection that stays idle is closed as well.
  Connection idle(f.Port());
  EXPECT_EQ(idle.Request("GET", "/ok").status, 200);
  EXPECT_TRUE(idle.WaitClosed(5000));
  // A large body that keeps coming, but too slowly: the deadline counts from
  // the request's first byte, not from the last receive.
  Connection drip(f.Port());
  ASSERT_TRUE(drip.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4000000\r\n\r\n"));
  start = Clock::now();
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {
    cut = !drip.SendRaw(std::string(1000, 'd')) || drip.WaitClosed(40);
  }
  EXPECT_TRUE(cut || drip.WaitClosed(2000));
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(3000));
  // A client that ends its side in the middle of a body gets no answer.
  Connection gone(f.Port());
  ASSERT_TRUE(gone.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
                           std::string(50000, 'g')));
  ::shutdown(gone.fd(), SHUT_WR);
  EXPECT_EQ(gone.ReadUntilClose(3000), "");  // and, below, the handler never ran
  // Within the limit, a body sent in pieces is fine.
  Connection slow(f.Port());
  ASSERT_TRUE(slow.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(slow.SendRaw("def"));
  EXPECT_EQ(slow.ReadResponse("POST").body, "abcdef");
  // Only the complete request reached the chain.
  std::string log = f.log.TakeUntil("\"/echo\"");
  size_t echoes = 0;
  for (size_t at = 0; (at = log.find("\"/echo\"", at)) != std::string::npos; ++at) ++echoes;
  EXPECT_EQ(echoes, 1u) << log;
}

}  // namespace

namespace {

TEST(Robustness, RandomBytesNeverStopTheServer) {
  Fixture f;
  std::mt19937 rng(12345);
  const std::string seeds[] = {"GET /ok HTTP/1.1\r\nHost: x\r\n\r\n",
                               "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n",
                               "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"};
  for (int i = 0; i < 300; ++i) {
    std::string msg = seeds[i % 3];
    // Flip, insert or cut a few bytes of a valid request.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !msg.empty(); ++e) {
      size_t at = rng() % msg.size();
      switch (rng() % 3) {
        case 0: msg[at] = static_cast<char>(rng() % 256); break;
        case 1: msg.insert(at, 1, static_cast<char>(rng() % 256)); break;
        case 2: msg.erase(at, 1 + rng() % 8); break;
      }
    }
    Connection c(f.Port());
    ASSERT_TRUE(c.Connected()) << i;
    c.SendRaw(msg);
    ::shutdown(c.fd(), SHUT_WR);
    c.ReadUntilClose(2000);
  }
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").body, "fine");
}

}  // namespace

namespace {

// The connection keeps its request context, reply header slots and field
// memory from one request to the next: nothing of an earlier request may
// show through in a later one on the same connection.
TEST(Robustness, KeptAliveRequestsSeeOnlyTheirOwnState) {
  Pipe log;
  web::SetMode(web::Mode::Release);
  auto engine = std::make_shared<web::Engine>();
  engine->Use(web::LoggerTo(log.fd(), false));
  engine->GET("/look", H("t.Look", [](web::Context& c) {
    // Reply headers named after the request's, so stale slots would show.
    for (const char* name : {"X-A", "X-B", "X-Big"}) {
      if (c.HasHeader(name)) c.SetHeader(std::string("Seen-") + name, std::to_string(c.GetHeader(name).size()));
    }
    if (c.Query("err") == "1") c.AddError(web::Error::New("only here"));
    auto [v, set] = c.Get("mark");
    c.Set("mark", "x");
    c.Data(200, "text/plain", c.GetHeader("X-A") + "|" + c.Query("q") + "|" + (set ? "stale" : "fresh"));
  }));
  InProcServer server(engine);
  Connection conn(server.Port());
  const std::string big(6000, 'b');  // more than the per-connection field block
  struct Case {
    std::string target;
    testsupport::Headers headers;
    std::string body;
    std::vector<std::pair<std::string, std::string>> seen;  // reply header, value
    std::vector<std::string> unseen;
  };
  const std::vector<Case> cases = {
      {"/look?q=1&err=1", {{"X-A", "aa"}, {"X-B", "bbb"}}, "aa|1|fresh", {{"Seen-X-A", "2"}, {"Seen-X-B", "3"}}, {"Seen-X-Big"}},
      {"/look", {}, "||fresh", {}, {"Seen-X-A", "Seen-X-B", "Seen-X-Big"}},
      {"/look?q=2", {{"X-Big", big}, {"X-A", "a"}}, "a|2|fresh", {{"Seen-X-Big", "6000"}, {"Seen-X-A", "1"}}, {"Seen-X-B"}},
      {"/look", {{"X-B", "b"}}, "||fresh", {{"Seen-X-B", "1"}}, {"Seen-X-A", "Seen-X-Big"}},
  };
  for (const auto& tc : cases) {
    auto r = conn.Request("GET", tc.target, tc.headers, "", 5000);
    ASSERT_EQ(r.status, 200) << tc.target << " " << r.error;
    EXPECT_EQ(r.body, tc.body) << tc.target;
    for (const auto& [h, v] : tc.seen) EXPECT_EQ(r.Header(h), v) << tc.target << " " << h;
    for (const auto& h : tc.unseen) EXPECT_FALSE(r.Has(h)) << tc.target << " has " << h << "\n" << r.raw_head;
    EXPECT_EQ(r.Count("Content-Type"), 1u);
    EXPECT_EQ(r.Count("Content-Length"), 1u);
  }
  // The error of the first request is logged under it alone.
  std::string all;
  for (int i = 0; i < 100 && std::count(all.begin(), all.end(), '\n') < 5; ++i) all += log.Take(50);
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 5) << all;
  size_t err = all.find("Error #01: only here\n");
  ASSERT_NE(err, std::string::npos) << all;
  EXPECT_EQ(all.find("Error #", err + 1), std::string::npos) << all;
  EXPECT_NE(all.find("\"/look?q=1&err=1\"\nError #01: only here\n"), std::string::npos) << all;
}

}  // namespace

namespace {

// A body of known length is taken apart from its head, partly from what
// was buffered and partly by receives of its own: wherever the bytes of a
// pipelined stream are cut between two sends, each request gets exactly
// its body and the next request starts where the body ended.
TEST(Robustness, BodiesCutAtEveryByteKeepTheirBytes) {
  Fixture f;
  // A body that looks like requests and line ends, so bytes taken from the
  // wrong side of a boundary show.
  const std::string tricky = std::string("\r\nPOST /echo HTTP/1.1\r\n\r\n\0\xff", 28) + "0\r\n\r\nend";
  const std::string stream =
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(tricky.size()) + "\r\n\r\n" + tricky +
      "GET /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping"
      "HEAD /ok HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
  for (size_t cut = 1; cut < stream.size(); ++cut) {
    Connection c(f.Port());
    ASSERT_TRUE(c.SendRaw(stream.substr(0, cut))) << cut;
    // Long enough for the server to take the first part on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(c.SendRaw(stream.substr(cut))) << cut;
    auto r = c.ReadResponse("POST", 5000);
    ASSERT_EQ(r.status, 200) << "cut at " << cut << ": " << r.error;
    ASSERT_TRUE(r.body == tricky) << "cut at " << cut << ": " << testing::PrintToString(r.body);
    r = c.ReadResponse("GET", 5000);
    ASSERT_EQ(r.status, 200) << "cut at " << cut;
    ASSERT_EQ(r.body, "ping") << "cut at " << cut;
    ASSERT_TRUE(c.ReadResponse("HEAD", 5000).ok()) << "cut at " << cut;
    r = c.ReadResponse("POST", 5000);
    ASSERT_EQ(r.status, 200) << "cut at " << cut;
    ASSERT_EQ(r.body, "hello") << "cut at " << cut;
  }
}

// After "100 Continue" the body may come in any two pieces, and the next
// request on the connection is read after it.
TEST(Robustness, BodiesAfterContinueCutAtEveryByte) {
  Fixture f;
  Connection c(f.Port());
  std::string body;
  for (int i = 0; i < 60; ++i) body.push_back(static_cast<char>("ab\r\n\0\xff"[i % 6]));
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    ASSERT_TRUE(c.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
    ASSERT_EQ(c.ReadResponse("POST", 3000, true).status, 100) << cut;
    ASSERT_TRUE(c.SendRaw(body.substr(0, cut))) << cut;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(c.SendRaw(body.substr(cut) + "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n")) << cut;
    auto r = c.ReadResponse("POST", 5000);
    ASSERT_EQ(r.status, 200) << cut << " " << r.error;
    ASSERT_TRUE(r.body == body) << cut << ": " << testing::PrintToString(r.body);
    ASSERT_EQ(c.ReadResponse("GET", 5000).body, "fine") << cut;
  }
}

// Body buffers go from one connection to another through a shared pool:
// a body, whatever buffer it lands in, holds its own bytes only, also
// right after a body was cut off by its client part way.
TEST(Robustness, PooledBodyBuffersCarryNothingBetweenRequests) {
  Fixture f;
  auto fill = [](size_t n, uint32_t seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& ch : s) ch = static_cast<char>(rng());
    return s;
  };
  auto post = [&](Connection& c, const std::string& body, size_t first) {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    if (!c.SendRaw(head + body.substr(0, first))) return std::string("send failed");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!c.SendRaw(body.substr(first))) return std::string("send failed");
    auto r = c.ReadResponse("POST", 10000);
    if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.error;
    return r.body == body ? std::string() : "a body of " + std::to_string(body.size()) + " bytes came back as " +
                                                std::to_string(r.body.size()) + " other bytes";
  };
  // A large body fills a buffer, then one cut off part way leaves another
  // half written; the bodies after them, shorter and longer, are their own.
  {
    Connection big(f.Port());
    EXPECT_EQ(post(big, fill(3u << 20, 1), 1000), "");
  }
  {
    Connection cut(f.Port());
    ASSERT_TRUE(cut.SendRaw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + fill(900000, 2)));
    ::shutdown(cut.fd(), SHUT_WR);
    EXPECT_EQ(cut.ReadUntilClose(3000), "");
  }
  for (size_t n : {size_t{2000000}, size_t{1000}, size_t{3u << 20}, size_t{70000}}) {
    Connection c(f.Port());
    EXPECT_EQ(post(c, fill(n, static_cast<uint32_t>(n)), 10), "") << n;
  }
  // Several connections at once, bodies of many sizes, each first piece
  // sent with its head and the rest after a pause.
  std::vector<std::thread> clients;
  std::vector<std::string> failures(4);
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      Connection c(f.Port());
      std::mt19937 rng(100 + t);
      for (int i = 0; i < 25 && failures[t].empty(); ++i) {
        const size_t n = 1 + rng() % (i % 5 == 0 ? 600000 : 20000);
        const std::string body = fill(n, static_cast<uint32_t>(t * 1000 + i));
        failures[t] = post(c, body, rng() % n);
      }
    });
  }
  for (auto& th : clients) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(failures[t], "") << "client " << t;
}

}  // namespace
