// The server under abuse: faults in handlers, garbage, oversized headers,
// slow clients, clients that vanish mid-reply, the access log, and requests
// on one connection that must not see each other's state. (Request bodies:
// request_bodies_test.cpp.)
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
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_fixture.h"
#include "tests/support/inproc_server.h"

namespace {

using testsupport::Connection;
using testsupport::CountEntries;
using testsupport::InProcFixture;
using testsupport::InProcServer;
using testsupport::LogPipe;
using testsupport::Request;
using Clock = std::chrono::steady_clock;

using testsupport::H;

TEST(Robustness, AFaultGives500AndTheServerGoesOn) {
  InProcFixture f;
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
  InProcFixture f;
  web::SetMode(web::Mode::Debug);
  // Secrets with letters past "f", which the trace's hex addresses never hold.
  auto r = Request(f.Port(), "GET", "/throw",
                   {{"Authorization", "Bearer opaque-token"}, {"Cookie", "tk=secret"}, {"X-Other", "shown"}});
  web::SetMode(web::Mode::Release);
  EXPECT_EQ(r.status, 500);
  std::string report = f.faults.Take();
  EXPECT_NE(report.find("Authorization: *"), std::string::npos) << report;
  EXPECT_NE(report.find("Cookie: *"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Other: shown"), std::string::npos) << report;
  EXPECT_EQ(report.find("opaque-token"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST(Robustness, GarbageGets400AndTheServerGoesOn) {
  InProcFixture f;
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
  InProcFixture f(cfg);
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
  InProcFixture f;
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
  LogPipe log;
  auto e = std::make_shared<web::Engine>();
  e->Use(web::LoggerTo(log.fd(), true));
  e->PATCH("/p", H("t.P", [](web::Context& c) { c.Status(204); }));
  InProcServer s(e);
  Request(s.Port(), "PATCH", "/p");
  std::string line = log.Take();
  EXPECT_NE(line.find(" |\033[97;42m 204 \033[0m| "), std::string::npos) << line;
  EXPECT_NE(line.find(" |\033[97;42m PATCH   \033[0m \"/p\"\n"), std::string::npos) << line;
}

TEST(Robustness, SlowClientsDoNotDelayOthersAndAreCutOff) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = 1500;
  InProcFixture f(cfg);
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
  InProcFixture f(cfg);
  // Warm up so that lazily made resources exist before counting.
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").status, 200);
  auto settle = [&] {
    for (int i = 0; i < 300 && f.server->Server().ActiveConnections() != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  settle();
  int tasks = CountEntries("/proc/self/task"), fds = CountEntries("/proc/self/fd");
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
  for (int i = 0; i < 300 && (CountEntries("/proc/self/task") > tasks || CountEntries("/proc/self/fd") > fds); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.server->Server().ActiveConnections(), 0);
  EXPECT_LE(CountEntries("/proc/self/task"), tasks);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds);
  EXPECT_EQ(Request(f.Port(), "GET", "/ok").status, 200);
}

TEST(Robustness, ReadTimeoutBoundsBodiesAndIdleConnections) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = 600;
  InProcFixture f(cfg);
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

TEST(Robustness, RandomBytesNeverStopTheServer) {
  InProcFixture f;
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

// The connection keeps its request context, reply header slots and field
// memory from one request to the next: nothing of an earlier request may
// show through in a later one on the same connection.
TEST(Robustness, KeptAliveRequestsSeeOnlyTheirOwnState) {
  LogPipe log;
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
