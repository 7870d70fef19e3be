// Kept-alive connections that go quiet leave their threads and wait in the
// server's wait set: they must come back for their next request exactly as
// they were, keep their idle time limit, and leave nothing behind when they
// close.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/web/wait_set.h"
#include "src/web/http_server.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_fixture.h"

namespace {

using testsupport::Connection;
using testsupport::CountEntries;
using testsupport::InProcFixture;
using Clock = std::chrono::steady_clock;

// Long enough for a waiting connection to have given back its buffers.
constexpr auto kParked = std::chrono::milliseconds(web::kTrimAfterMs + 600);

// Waits up to 10 s for `ok`.
template <typename F>
bool Eventually(F ok) {
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

size_t LogLines(InProcFixture& f, size_t want) {
  size_t lines = 0;
  for (auto until = Clock::now() + std::chrono::seconds(10); lines < want && Clock::now() < until;) {
    std::string log = f.log.Take(100);
    for (size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at) ++lines;
  }
  return lines;
}

TEST(QuietConnections, QuietConnectionsGiveUpTheirThreadsAndComeBackForTheNextRequest) {
  InProcFixture f;
  {
    // The wait set's timer and the first workers start with the first
    // connection.
    Connection warm(f.Port());
    ASSERT_EQ(warm.Request("GET", "/ok").status, 200);
    std::this_thread::sleep_for(kParked);
  }
  ASSERT_TRUE(Eventually([&] { return f.server->Server().ActiveConnections() == 0; }));
  const int tasks = CountEntries("/proc/self/task");
  const int fds = CountEntries("/proc/self/fd");

  constexpr int kConns = 150;
  std::vector<std::unique_ptr<Connection>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<Connection>(f.Port()));
    ASSERT_EQ(conns.back()->Request("GET", "/ok").status, 200) << i;
  }
  // Some never send a request at all before they go quiet.
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Connection>(f.Port()));

  // Waiting, every connection is open but none holds a thread.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= tasks; }))
      << CountEntries("/proc/self/task") - tasks << " threads more than before";
  // A worker counts its request done just after the reply went out.
  EXPECT_TRUE(Eventually([&] { return f.server->Server().ActiveConnections() == 0; }));
  EXPECT_GE(CountEntries("/proc/self/fd"), fds + kConns + 20) << "waiting connections were closed";

  // Each comes back: a plain request, two pipelined ones, a body.
  for (int i = 0; i < kConns; ++i) {
    Connection& c = *conns[i];
    switch (i % 3) {
      case 0: {
        auto r = c.Request("GET", "/ok");
        EXPECT_EQ(r.status, 200) << i;
        EXPECT_EQ(r.body, "fine") << i;
        break;
      }
      case 1: {
        ASSERT_TRUE(c.SendRaw("GET /ok HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_EQ(c.ReadResponse().body, "fine") << i;
        EXPECT_EQ(c.ReadResponse().body, "fine") << i;
        break;
      }
      case 2:
        EXPECT_EQ(c.Request("POST", "/echo", {}, "parked body").body, "parked body") << i;
        break;
    }
  }
  for (auto& s : silent) EXPECT_EQ(s->Request("GET", "/ok").status, 200);
  // The warm-up, the first requests and everything since reached the chain.
  EXPECT_EQ(LogLines(f, 1 + kConns * 2 + kConns / 3 + 20), 1u + kConns * 2 + kConns / 3 + 20);

  // Gone quiet again and closed by their clients: nothing is left behind.
  std::this_thread::sleep_for(kParked);
  conns.clear();
  silent.clear();
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") - fds << " descriptors more than before";
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= tasks; }));
}

TEST(QuietConnections, TheIdleTimeStillEndsAWaitingConnection) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = web::kTrimAfterMs + 1500;
  InProcFixture f(cfg);
  // After a request, and before any: the limit counts from the reply and
  // from the accept, however long the connection spent waiting.
  Connection after(f.Port());
  ASSERT_EQ(after.Request("GET", "/ok").status, 200);
  Connection never(f.Port());
  const auto start = Clock::now();
  EXPECT_FALSE(after.WaitClosed(web::kTrimAfterMs + 700)) << "closed before its idle time ended";
  EXPECT_TRUE(after.WaitClosed(5000)) << "a waiting connection outlived its idle time";
  EXPECT_TRUE(never.WaitClosed(5000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(cfg.read_timeout_ms - 100));

  // A waiting connection that sends just in time is served, and its next
  // idle time starts again.
  Connection late(f.Port());
  ASSERT_EQ(late.Request("GET", "/ok").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.read_timeout_ms - 400));
  EXPECT_EQ(late.Request("GET", "/ok").status, 200);
  EXPECT_FALSE(late.WaitClosed(web::kTrimAfterMs + 700));
  EXPECT_TRUE(late.WaitClosed(5000));
}

TEST(QuietConnections, PeersThatLeaveOrAServerThatClosesLeaveNoDescriptor) {
  InProcFixture f;
  {
    // The first connection starts the server's threads.
    Connection warm(f.Port());
    ASSERT_EQ(warm.Request("GET", "/ok").status, 200);
    std::this_thread::sleep_for(kParked);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fds = CountEntries("/proc/self/fd");
  {
    // A peer that ends its side while waiting, one that resets, and one that
    // sends a last request and ends its side at once.
    Connection closes(f.Port()), resets(f.Port()), last(f.Port());
    for (Connection* c : {&closes, &resets, &last}) ASSERT_EQ(c->Request("GET", "/ok").status, 200);
    std::this_thread::sleep_for(kParked);
    ::shutdown(closes.fd(), SHUT_WR);
    EXPECT_TRUE(closes.WaitClosed(5000));
    resets.Reset();
    ASSERT_TRUE(last.SendRaw("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n"));
    ::shutdown(last.fd(), SHUT_WR);
    EXPECT_NE(last.ReadUntilClose(5000).find("fine"), std::string::npos);
  }
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/fd") <= fds; }))
      << CountEntries("/proc/self/fd") - fds << " descriptors more than before";

  // Closing the server closes the waiting connections: they had no
  // request under way.
  Connection parked(f.Port());
  ASSERT_EQ(parked.Request("GET", "/ok").status, 200);
  std::this_thread::sleep_for(kParked);
  f.server->Server().Close();
  EXPECT_TRUE(parked.WaitClosed(5000));
}

}  // namespace
