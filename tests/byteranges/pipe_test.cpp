#include "byteranges/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using byteranges::Pipe;
using errors::Error;

TEST(Pipe, WriteReturnsOnlyWhenTheReaderTookEverything) {
  Pipe p;
  std::atomic<bool> returned{false};
  std::thread w([&] {
    auto [n, err] = p.Write("hello world", 11);
    EXPECT_EQ(n, 11u);
    EXPECT_FALSE(err);
    returned = true;
    p.CloseWrite();
  });
  char buf[4];
  std::string got;
  auto [n, err] = p.Read(buf, 4);
  got.append(buf, n);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "unbuffered: the writer waits while bytes are left";
  while (true) {
    auto [k, e] = p.Read(buf, 4);
    got.append(buf, k);
    if (e) {
      EXPECT_TRUE(e.Is(errors::ErrEOF));
      break;
    }
  }
  w.join();
  EXPECT_EQ(got, "hello world");
}

TEST(Pipe, CloseWithErrorReachesTheReader) {
  Pipe p;
  Error boom = Error::New("boom");
  std::thread w([&] { p.CloseWrite(boom); });
  char buf[4];
  auto [n, err] = p.Read(buf, 4);
  w.join();
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(err.Is(boom));
}

TEST(Pipe, ClosedReaderFailsPendingAndLaterWrites) {
  Pipe p;
  Error gone = Error::New("client went away");
  std::thread w([&] {
    std::string big(1 << 20, 'x');
    auto [n, err] = p.Write(big.data(), big.size());
    EXPECT_TRUE(err.Is(gone));
    EXPECT_EQ(n, 10u);
    auto [n2, err2] = p.Write("y", 1);
    EXPECT_TRUE(err2.Is(gone));
  });
  char buf[10];
  auto [n, err] = p.Read(buf, 10);
  EXPECT_EQ(n, 10u);
  p.CloseRead(gone);
  w.join();
}
