// Request bodies under abuse: large ones, after 100 Continue, pipelined,
// chunked, beyond the upfront reservation, cut between sends at every byte,
// and the pooled body buffers that must carry nothing from one request to
// the next.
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

// Bodies larger than one receive, in either framing, arrive whole; the
// bytes after a body are the next request's, and a smaller or empty body
// after a large one on the same connection holds nothing of it.
TEST(Robustness, LargeBodiesArriveWholeAndTheNextRequestIntact) {
  InProcFixture f;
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
  InProcFixture f;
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
  InProcFixture f;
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
  InProcFixture f;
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
  InProcFixture f;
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

// A body of known length is taken apart from its head, partly from what
// was buffered and partly by receives of its own: wherever the bytes of a
// pipelined stream are cut between two sends, each request gets exactly
// its body and the next request starts where the body ended.
TEST(Robustness, BodiesCutAtEveryByteKeepTheirBytes) {
  InProcFixture f;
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
  InProcFixture f;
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
  InProcFixture f;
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
