// Kept-alive connections that go quiet leave their threads and wait in the
// parker: they must come back for their next request exactly as they were,
// keep their idle time limit, and leave nothing behind when they close.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/web/conn_parker.h"
#include "src/web/http_server.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_fixture.h"

namespace {

using testsupport::Connection;
using testsupport::CountEntries;
using testsupport::InProcFixture;
using Clock = std::chrono::steady_clock;

constexpr auto kParked = std::chrono::milliseconds(web::kParkAfterMs + 600);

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

TEST(ConnParker, QuietConnectionsGiveUpTheirThreadsAndComeBackForTheNextRequest) {
  InProcFixture f;
  {
    // The parker's own thread is made by the first connection it takes.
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

  // Parked, every connection is open but none holds a thread.
  EXPECT_TRUE(Eventually([&] { return CountEntries("/proc/self/task") <= tasks; }))
      << CountEntries("/proc/self/task") - tasks << " threads more than before";
  EXPECT_EQ(f.server->Server().ActiveConnections(), 0);
  EXPECT_GE(CountEntries("/proc/self/fd"), fds + kConns + 20) << "parked connections were closed";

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

TEST(ConnParker, TheIdleTimeStillEndsAParkedConnection) {
  web::ServerConfig cfg;
  cfg.read_timeout_ms = web::kParkAfterMs + 1500;
  InProcFixture f(cfg);
  // After a request, and before any: the limit counts from the reply and
  // from the accept, however long the connection spent parked.
  Connection after(f.Port());
  ASSERT_EQ(after.Request("GET", "/ok").status, 200);
  Connection never(f.Port());
  const auto start = Clock::now();
  EXPECT_FALSE(after.WaitClosed(web::kParkAfterMs + 700)) << "closed before its idle time ended";
  EXPECT_TRUE(after.WaitClosed(5000)) << "a parked connection outlived its idle time";
  EXPECT_TRUE(never.WaitClosed(5000));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(cfg.read_timeout_ms - 100));

  // A parked connection that sends just in time is served, and its next
  // idle time starts again.
  Connection late(f.Port());
  ASSERT_EQ(late.Request("GET", "/ok").status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(cfg.read_timeout_ms - 400));
  EXPECT_EQ(late.Request("GET", "/ok").status, 200);
  EXPECT_FALSE(late.WaitClosed(web::kParkAfterMs + 700));
  EXPECT_TRUE(late.WaitClosed(5000));
}

TEST(ConnParker, PeersThatLeaveOrAServerThatClosesLeaveNoDescriptor) {
  InProcFixture f;
  {
    // The parker's epoll and wake-up descriptors come with its first guest.
    Connection warm(f.Port());
    ASSERT_EQ(warm.Request("GET", "/ok").status, 200);
    std::this_thread::sleep_for(kParked);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int fds = CountEntries("/proc/self/fd");
  {
    // A peer that ends its side while parked, one that resets, and one that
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

  // Closing the server closes the parked connections: they had no request
  // under way.
  Connection parked(f.Port());
  ASSERT_EQ(parked.Request("GET", "/ok").status, 200);
  std::this_thread::sleep_for(kParked);
  f.server->Server().Close();
  EXPECT_TRUE(parked.WaitClosed(5000));
}

// The parker alone, on socket pairs: the far ends stand for the clients.
struct PairFixture {
  std::mutex mu;
  std::vector<web::ParkedConn> resumed;
  web::ConnParker parker{[this](web::ParkedConn c) {
    std::lock_guard<std::mutex> lk(mu);
    resumed.push_back(std::move(c));
  }};
  std::vector<base::UniqueFd> clients;

  // Parks a new pair's near end; returns the far end's index.
  size_t Park(Clock::time_point deadline, std::string peer = "p") {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clients.emplace_back(sv[1]);
    web::ParkedConn c{base::UniqueFd(sv[0]), std::move(peer), false, Clock::now()};
    EXPECT_TRUE(parker.Park(c, deadline));
    EXPECT_FALSE(c.fd) << "a parked connection's socket stays with the parker";
    return clients.size() - 1;
  }
  // The far end sees its peer gone.
  bool Closed(size_t i) {
    struct pollfd p{clients[i].Get(), POLLIN, 0};
    char b;
    return ::poll(&p, 1, 0) == 1 && ::recv(clients[i].Get(), &b, 1, MSG_DONTWAIT) == 0;
  }
  size_t Resumed() {
    std::lock_guard<std::mutex> lk(mu);
    return resumed.size();
  }
};

TEST(ConnParker, ClosesEachAtItsOwnDeadlineAndHandsBackThoseThatSpeak) {
  PairFixture f;
  const auto t0 = Clock::now();
  using std::chrono::milliseconds;
  // Parked out of order: the one due soonest is not the first parked.
  const size_t late = f.Park(t0 + milliseconds(2000));
  const size_t soon = f.Park(t0 + milliseconds(400));
  const size_t mid = f.Park(t0 + milliseconds(1200));
  const size_t speaks = f.Park(web::kNoDeadline, "10.0.0.7:5555");
  ASSERT_EQ(::write(f.clients[speaks].Get(), "G", 1), 1);
  ASSERT_TRUE(Eventually([&] { return f.Resumed() == 1; }));
  {
    std::lock_guard<std::mutex> lk(f.mu);
    EXPECT_EQ(f.resumed[0].peer, "10.0.0.7:5555");
    char b = 0;
    EXPECT_EQ(::recv(f.resumed[0].fd.Get(), &b, 1, 0), 1);
    EXPECT_EQ(b, 'G') << "the byte that woke it is still for the taker to read";
  }
  std::this_thread::sleep_until(t0 + milliseconds(800));
  EXPECT_TRUE(f.Closed(soon));
  EXPECT_FALSE(f.Closed(mid));
  EXPECT_FALSE(f.Closed(late));
  std::this_thread::sleep_until(t0 + milliseconds(1600));
  EXPECT_TRUE(f.Closed(mid));
  EXPECT_FALSE(f.Closed(late));
  EXPECT_TRUE(Eventually([&] { return f.Closed(late); }));
  EXPECT_EQ(f.parker.Held(), 0u);
}

TEST(ConnParker, ManyParksOfOneConnectionAndAStop) {
  PairFixture f;
  // A client that goes quiet between every request, with a far deadline:
  // each round trip leaves an expiry behind for the parker to drop.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::UniqueFd client(sv[1]);
  web::ParkedConn c{base::UniqueFd(sv[0]), "p", false, Clock::now()};
  for (size_t round = 0; round < 200; ++round) {
    ASSERT_TRUE(f.parker.Park(c, Clock::now() + std::chrono::hours(1))) << round;
    ASSERT_EQ(::write(client.Get(), "x", 1), 1);
    ASSERT_TRUE(Eventually([&] { return f.Resumed() == round + 1; })) << round;
    std::lock_guard<std::mutex> lk(f.mu);
    c = std::move(f.resumed.back());
    char b;
    ASSERT_EQ(::recv(c.fd.Get(), &b, 1, 0), 1);
  }
  EXPECT_EQ(f.parker.Held(), 0u);
  // Stopped, the parker closes what it holds and takes nothing more.
  const size_t held = f.Park(Clock::now() + std::chrono::hours(1));
  f.parker.Stop();
  EXPECT_TRUE(f.Closed(held));
  EXPECT_FALSE(f.parker.Park(c, web::kNoDeadline));
  EXPECT_TRUE(c.fd) << "a refused connection stays with its caller";
}

}  // namespace
