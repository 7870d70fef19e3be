// Lines from many threads reach the descriptor whole, in each thread's
// order, none lost, whatever the descriptor is and however slowly it is
// read; even with another writer on the same pipe.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/web/line_writer.h"

namespace {

constexpr int kThreads = 8;
constexpr int kLines = 3000;

// "t<thread> n<number> <filler>\n"; now and then a line of nearly what a
// pipe takes in one piece (a longer line cannot be kept whole on a pipe
// that others write to).
std::string MakeLine(int t, int n) {
  size_t fill = (n % 500 == 7) ? 4000 : static_cast<size_t>((n * 37 + t * 11) % 180);
  std::string line = "t";
  line += std::to_string(t);
  line += " n";
  line += std::to_string(n);
  line += ' ';
  line.append(fill, static_cast<char>('a' + t));
  line += '\n';
  return line;
}

// Checks the lines: whole, each thread's in order, none lost; lines of the
// other writer ("foreign") may sit between them.
void CheckLines(const std::string& all, int foreign_expected) {
  std::istringstream in(all);
  std::string line;
  std::vector<int> next(kThreads, 0);
  int foreign = 0;
  while (std::getline(in, line)) {
    if (line == "foreign") {
      ++foreign;
      continue;
    }
    int t = -1, n = -1;
    char fill_at[16];
    ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d %15s", &t, &n, fill_at) >= 2, true) << line.substr(0, 80);
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    ASSERT_EQ(n, next[static_cast<size_t>(t)]) << "thread " << t;
    ASSERT_TRUE(line + "\n" == MakeLine(t, n)) << "thread " << t << " line " << n << " broken: "
                                               << line.substr(0, 60) << "..." << line.substr(line.size() - std::min<size_t>(line.size(), 60));
    ++next[static_cast<size_t>(t)];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], kLines) << "thread " << t;
  EXPECT_EQ(foreign, foreign_expected);
}

void PutFromThreads(web::LineWriter& w) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int n = 0; n < kLines; ++n) w.Put(MakeLine(t, n));
    });
  }
  for (auto& th : threads) th.join();
}

TEST(LineWriter, PipesReadSlowlyOrQuicklyWithAnotherWriter) {
  struct Case {
    const char* what;
    bool nonblocking;
    int reader_pause_us;
  };
  const Case cases[] = {{"blocking, read at once", false, 0}, {"non-blocking, read slowly", true, 300}};
  for (const auto& c : cases) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC | (c.nonblocking ? O_NONBLOCK : 0)), 0);
    std::string got;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(p[0], buf, sizeof buf);
        if (n > 0) {
          got.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
          return;
        } else if (errno != EAGAIN && errno != EINTR) {
          return;
        }
        if (c.reader_pause_us > 0 || n < 0) std::this_thread::sleep_for(std::chrono::microseconds(c.reader_pause_us + 50));
      }
    });
    constexpr int kForeign = 200;
    {
      web::LineWriter w(p[1]);
      std::thread other([&] {
        for (int i = 0; i < kForeign; ++i) {
          while (::write(p[1], "foreign\n", 8) != 8) std::this_thread::sleep_for(std::chrono::microseconds(50));
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
      PutFromThreads(w);
      other.join();
      w.Flush();
    }
    ::close(p[1]);
    reader.join();
    ::close(p[0]);
    SCOPED_TRACE(c.what);
    CheckLines(got, kForeign);
  }
}

TEST(LineWriter, FileGetsEverythingByFlushAndByTheEnd) {
  for (bool by_flush : {true, false}) {
    char path[] = "/tmp/ferrydock-lines-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    auto w = std::make_unique<web::LineWriter>(fd);
    PutFromThreads(*w);
    if (by_flush) {
      w->Flush();
    } else {
      w.reset();  // the end writes what is left
    }
    std::string got;
    char buf[65536];
    ssize_t n;
    off_t off = 0;
    while ((n = ::pread(fd, buf, sizeof buf, off)) > 0) {
      got.append(buf, static_cast<size_t>(n));
      off += n;
    }
    w.reset();
    ::close(fd);
    ::unlink(path);
    SCOPED_TRACE(by_flush ? "flush" : "end");
    CheckLines(got, 0);
  }
}

// Without any flush a line is out within a short time.
TEST(LineWriter, LinesGoOutPromptly) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  web::LineWriter w(p[1]);
  for (int round = 0; round < 5; ++round) {
    const std::string line = "line " + std::to_string(round) + "\n";
    auto start = std::chrono::steady_clock::now();
    w.Put(line);
    std::string got;
    char buf[256];
    while (got.size() < line.size() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      ssize_t n = ::read(p[0], buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(got, line);
    // Idle again in between, then the next line.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 5));
  }
  ::close(p[0]);
  ::close(p[1]);
}

// A caller that closes its descriptor while lines still wait: they reach
// the file they were meant for, never the one that takes the number next.
TEST(LineWriter, ClosedDescriptorNumberTakenAgainGetsNothing) {
  for (int round = 0; round < 20; ++round) {
    int a[2];
    ASSERT_EQ(::pipe2(a, O_CLOEXEC | O_NONBLOCK), 0);
    web::LineWriter w(a[1]);
    w.Put("meant for a\n");
    ::close(a[1]);
    int b[2];
    ASSERT_EQ(::pipe2(b, O_CLOEXEC | O_NONBLOCK), 0);
    w.Flush();
    char buf[64];
    EXPECT_EQ(::read(b[0], buf, sizeof buf), -1) << "round " << round;
    ssize_t n = ::read(a[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "meant for a\n") << "round " << round;
    for (int fd : {a[0], b[0], b[1]}) ::close(fd);
  }
}

}  // namespace
