// Replies to clients that stop reading, against the real server: a reply
// that makes no progress for the stall bound is closed, while a client that
// reads slowly but steadily gets all of it. The bound (minutes in service)
// is shortened for the test through the server's test-only environment hook.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::Connection;
using testsupport::ServerOptions;
using testsupport::TestServer;

constexpr int kStallMs = 1500;
constexpr size_t kFileSize = size_t{64} << 20;

class StalledReplyIT : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    o.config = R"({"users":{"enableAuth":false}})";
    o.env = {{"FERRYDOCK_TEST_WRITE_STALL_MS", std::to_string(kStallMs)}};
    ASSERT_TRUE(ts_.Start(o)) << ts_.LastError();
    std::string data(kFileSize, '\0');
    std::mt19937 rng(5);
    for (size_t i = 0; i + 4 <= data.size(); i += 4) {
      const uint32_t v = rng();
      std::memcpy(&data[i], &v, 4);
    }
    testsupport::WriteFile(ts_.Root() + "/files/big.bin", data);
  }


  // A connection with a small receive buffer that asked for the whole file
  // and read the reply's head; `body` counts the body bytes that came with it.
  std::unique_ptr<Connection> Download(size_t& body) {
    auto c = std::make_unique<Connection>(ts_.Port());
    int small = 64 << 10;
    ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    EXPECT_TRUE(c->SendRaw("GET /v1/fs/files?fp=big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string head;
    char buf[4096];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      struct pollfd p{c->fd(), POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head.substr(0, 100);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(kFileSize) + "\r\n"), std::string::npos) << head;
    body = end == std::string::npos ? 0 : head.size() - end - 4;
    return c;
  }

  // Reads what arrives within `ms`, at most `cap` bytes; false at the end
  // of the connection.
  static bool ReadFor(Connection& c, int ms, size_t cap, size_t& got) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[64 << 10];
    size_t taken = 0;
    while (taken < cap) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return true;
      struct pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) return true;
      const ssize_t n = ::recv(c.fd(), buf, std::min(sizeof buf, cap - taken), 0);
      if (n <= 0) return false;
      taken += static_cast<size_t>(n);
      got += static_cast<size_t>(n);
    }
    return true;
  }

  TestServer ts_;
};

TEST_F(StalledReplyIT, AReplyThatMakesNoProgressIsClosed) {
  size_t got = 0;
  auto stuck = Download(got);
  // From here on the client reads nothing, well past the stall bound: the
  // server gives up on the reply meanwhile, so what it had sent is all
  // that comes. (A server still waiting would send the rest once the
  // client reads again.)
  std::this_thread::sleep_for(std::chrono::milliseconds(kStallMs + 4000));
  // What was under way arrives, then the end: the file is cut short.
  size_t before;
  do before = got;
  while (ReadFor(*stuck, 5000, SIZE_MAX, got) && got != before);
  EXPECT_LT(got, kFileSize);
}

TEST_F(StalledReplyIT, ASlowSteadyReaderIsNotCut) {
  size_t got = 0;
  auto slow = Download(got);
  // 32 KiB every 100 ms for four times the stall bound: slow, never still.
  const auto until = Clock::now() + std::chrono::milliseconds(4 * kStallMs);
  while (Clock::now() < until) {
    ASSERT_TRUE(ReadFor(*slow, 100, 32 << 10, got)) << "closed after " << got << " bytes";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_LT(got, kFileSize / 2) << "the client was not slow";
  // Then the rest at full speed: the whole file.
  size_t before;
  do before = got;
  while (got < kFileSize && ReadFor(*slow, 5000, kFileSize - got, got) && got != before);
  EXPECT_EQ(got, kFileSize);
}

}  // namespace
