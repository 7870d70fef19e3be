// The wait set alone, on socket pairs whose far ends stand for the clients:
// a connection comes back to one worker when its client speaks, is closed
// at its own deadline, gives back its buffers after a while, and is never
// both handed out and closed, however the timer and the workers meet.
#include "src/web/wait_set.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/unique_fd.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits up to 10 s for `ok`.
template <typename F>
bool Eventually(F ok) {
  for (auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
    if (ok()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return ok();
}

// Counts what happens to it; a destroyed one is a closed connection.
struct TestConn final : web::Waiter {
  TestConn(int fd, std::atomic<int>* closed, int id) : fd(fd), closed(closed), id(id) {}
  ~TestConn() override {
    // Poisoned, so that a use after the close shows under the sanitizers.
    id = -1;
    closed->fetch_add(1);
  }
  int Fd() const override { return fd.Get(); }
  void Trim() override { trims.fetch_add(1); }

  base::UniqueFd fd;
  std::atomic<int>* closed;
  int id;
  std::atomic<int> trims{0};
};

struct PairFixture {
  web::WaitSet set;
  std::atomic<int> closed{0};
  std::vector<base::UniqueFd> clients;

  // A new pair's near end, as a connection; its far end is clients[id].
  std::unique_ptr<web::Waiter> Make() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clients.emplace_back(sv[1]);
    return std::make_unique<TestConn>(sv[0], &closed, static_cast<int>(clients.size() - 1));
  }
  size_t Park(Clock::time_point deadline) {
    auto w = Make();
    EXPECT_TRUE(set.Wait(w, deadline));
    EXPECT_FALSE(w) << "a waiting connection stays with the set";
    return clients.size() - 1;
  }
  // The far end sees its peer gone (reset, when bytes it sent were left
  // unread).
  bool Closed(size_t i) {
    struct pollfd p{clients[i].Get(), POLLIN, 0};
    char b;
    if (::poll(&p, 1, 0) != 1) return false;
    const ssize_t n = ::recv(clients[i].Get(), &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }
  // The next connection handed out within `ms`, or nullptr.
  TestConn* Take(std::unique_ptr<web::Waiter>& out, int ms) {
    const auto until = Clock::now() + milliseconds(ms);
    while (Clock::now() < until) {
      auto got = set.Next(ms, out);
      if (got == web::WaitSet::Got::kConn) return static_cast<TestConn*>(out.get());
      if (got != web::WaitSet::Got::kNothing) break;
    }
    return nullptr;
  }
};

TEST(WaitSet, ClosesEachAtItsOwnDeadlineHandsBackThoseThatSpeakAndTrimsTheQuiet) {
  PairFixture f;
  const auto t0 = Clock::now();
  // Parked out of order: the one due soonest is not the first parked.
  const size_t late = f.Park(t0 + milliseconds(2600));
  const size_t soon = f.Park(t0 + milliseconds(400));
  const size_t mid = f.Park(t0 + milliseconds(1600));
  const size_t speaks = f.Park(web::kNoDeadline);
  std::unique_ptr<web::Waiter> w;
  EXPECT_EQ(f.Take(w, 50), nullptr) << "handed out before its client spoke";
  ASSERT_EQ(::write(f.clients[speaks].Get(), "G", 1), 1);
  TestConn* c = f.Take(w, 2000);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->id, static_cast<int>(speaks));
  char b = 0;
  EXPECT_EQ(::recv(c->Fd(), &b, 1, 0), 1);
  EXPECT_EQ(b, 'G') << "the byte that woke it is still for the taker to read";
  EXPECT_EQ(c->trims.load(), 0) << "trimmed after a moment's wait";

  std::this_thread::sleep_until(t0 + milliseconds(1000));
  EXPECT_TRUE(f.Closed(soon));
  EXPECT_FALSE(f.Closed(mid));
  EXPECT_FALSE(f.Closed(late));
  std::this_thread::sleep_until(t0 + milliseconds(2100));
  EXPECT_TRUE(f.Closed(mid));
  EXPECT_FALSE(f.Closed(late));
  EXPECT_TRUE(Eventually([&] { return f.Closed(late); }));
  EXPECT_EQ(f.set.Held(), 0u);
  EXPECT_EQ(f.closed.load(), 3);

  // Back in the set with no deadline: trimmed once it has waited a while,
  // and still handed back when its client speaks.
  ASSERT_TRUE(f.set.Wait(w, web::kNoDeadline));
  EXPECT_TRUE(Eventually([&] { return c->trims.load() == 1; }));
  ASSERT_EQ(::write(f.clients[speaks].Get(), "H", 1), 1);
  ASSERT_EQ(f.Take(w, 2000), c);
  EXPECT_EQ(c->trims.load(), 1) << "trimmed more than once";
}

TEST(WaitSet, ManyWaitsOfOneConnectionAndAStop) {
  PairFixture f;
  // A client that goes quiet between every request, with a far deadline:
  // each round trip leaves an expiry behind for the set to drop.
  std::unique_ptr<web::Waiter> w = f.Make();
  const size_t client = f.clients.size() - 1;
  for (int round = 0; round < 500; ++round) {
    ASSERT_TRUE(f.set.Wait(w, Clock::now() + std::chrono::hours(1))) << round;
    ASSERT_EQ(::write(f.clients[client].Get(), "x", 1), 1);
    ASSERT_NE(f.Take(w, 2000), nullptr) << round;
    char b;
    ASSERT_EQ(::recv(w->Fd(), &b, 1, 0), 1);
  }
  EXPECT_EQ(f.set.Held(), 0u);
  // Stopped, the set closes what it holds, takes nothing more, and every
  // worker asking for more is told to end.
  const size_t held = f.Park(Clock::now() + std::chrono::hours(1));
  std::atomic<int> ended{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      std::unique_ptr<web::Waiter> none;
      while (f.set.Next(-1, none) != web::WaitSet::Got::kStopped) {
      }
      ended.fetch_add(1);
    });
  }
  f.set.Stop();
  for (auto& t : workers) t.join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(f.Closed(held));
  EXPECT_FALSE(f.set.Wait(w, web::kNoDeadline));
  EXPECT_TRUE(w) << "a refused connection stays with its caller";
}

// Clients that speak just as their deadlines pass, taken by several workers
// that put them back at once: each connection is either handed out or
// closed, never both, and never handed to two workers at a time.
TEST(WaitSet, TheTimerAndTheWorkersNeverShareAConnection) {
  PairFixture f;
  constexpr int kConns = 64;
  std::vector<std::unique_ptr<web::Waiter>> conns;
  for (int i = 0; i < kConns; ++i) conns.push_back(f.Make());
  std::vector<std::atomic<int>> owners(kConns);
  std::atomic<int> overlaps{0}, served{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        std::unique_ptr<web::Waiter> w;
        auto got = f.set.Next(20, w);
        if (got == web::WaitSet::Got::kStopped) return;
        if (got != web::WaitSet::Got::kConn) {
          if (done.load()) return;
          continue;
        }
        auto* c = static_cast<TestConn*>(w.get());
        const int id = c->id;
        ASSERT_GE(id, 0) << "handed out after it was closed";
        if (owners[id].fetch_add(1) != 0) overlaps.fetch_add(1);
        char b[64];
        while (::recv(c->Fd(), b, sizeof b, MSG_DONTWAIT) > 0) {
        }
        served.fetch_add(1);
        owners[id].fetch_sub(1);
        // Back with a deadline so near that the timer races the next byte.
        if (!f.set.Wait(w, Clock::now() + milliseconds(1 + id % 3))) return;
      }
    });
  }
  for (int i = 0; i < kConns; ++i) ASSERT_TRUE(f.set.Wait(conns[i], Clock::now() + milliseconds(2 + i % 5)));
  // The clients write until their connections are closed.
  const auto until = Clock::now() + milliseconds(1500);
  while (Clock::now() < until && f.closed.load() < kConns) {
    for (int i = 0; i < kConns; ++i) {
      [[maybe_unused]] ssize_t n = ::send(f.clients[i].Get(), "y", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(Eventually([&] { return f.closed.load() == kConns; })) << f.closed.load() << " closed";
  done.store(true);
  for (auto& t : workers) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(served.load(), kConns) << "the clients' bytes never brought a connection back";
  EXPECT_EQ(f.set.Held(), 0u);
  EXPECT_EQ(f.closed.load(), kConns) << "a connection closed twice";
  for (int i = 0; i < kConns; ++i) EXPECT_TRUE(f.Closed(i)) << i;
}

}  // namespace
