/*
 * Checks the hand-off between one writer thread and a reader on the test's own thread. Writes of
 * bytes and of file regions block until the reader has taken them, so each writer runs in a
 * separate thread, and that thread is joined before the pipe and any file go out of scope. The
 * writing side ends the stream by closing, plainly for end of file or with an error of its own,
 * while closing the reading side makes blocked and later writes fail with the given error.
 */
#include "byteranges/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <unistd.h>

#include <cstdlib>
#include <string>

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
  // The read took at most 4 of the 11 bytes, so at least 7 remain; the pause gives a writer that
  // returned too early time to set the flag.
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
  // The close may run before the read or while it waits; both orders must give the same result.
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
    // Bytes taken before the close still count: 10 of 1048576 here. A region cut off by a close
    // reports 0 instead.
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

namespace {

// A temporary file holding `data`, removed with the object.
struct TempFile {
  explicit TempFile(const std::string& data) {
    char tmpl[] = "/tmp/ferrydock-pipe-XXXXXX";
    fd = mkstemp(tmpl);
    // mkstemp fills in the template in place, so the path is copied only after the call.
    path = tmpl;
    EXPECT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  }
  ~TempFile() {
    close(fd);
    unlink(path.c_str());
  }
  int fd = -1;
  std::string path;
};

}  // namespace

TEST(PipeRegion, ReadPieceHandsTheRegionWholeAndHoldsTheWriterUntilTheNextRead) {
  TempFile f("0123456789");
  Pipe p;
  std::atomic<bool> returned{false};
  std::thread w([&] {
    auto [n, err] = p.WriteRegion(f.fd, 2, 5);
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(err);
    returned = true;
    // The flag is set before this write, so a reader that has received "!" can rely on seeing it
    // set.
    p.Write("!", 1);
    p.CloseWrite();
  });
  char buf[8];
  auto [piece, err] = p.ReadPiece(buf, sizeof buf);
  ASSERT_FALSE(err);
  ASSERT_TRUE(piece.IsRegion());
  EXPECT_EQ(piece.fd, f.fd);
  EXPECT_EQ(piece.offset, 2);
  EXPECT_EQ(piece.length, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned) << "the region is the consumer's until it asks for more";
  auto [next, err2] = p.ReadPiece(buf, sizeof buf);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(err2);
  EXPECT_FALSE(next.IsRegion());
  EXPECT_EQ(std::string(buf, next.n), "!");
  auto [last, err3] = p.ReadPiece(buf, sizeof buf);
  EXPECT_TRUE(err3.Is(errors::ErrEOF));
  w.join();
}

TEST(PipeRegion, ReadCopiesTheRegionOutOfTheFile) {
  TempFile f("0123456789");
  Pipe p;
  std::thread w([&] {
    p.Write("<", 1);
    auto [n, err] = p.WriteRegion(f.fd, 1, 8);
    EXPECT_EQ(n, 8);
    EXPECT_FALSE(err);
    p.Write(">", 1);
    p.CloseWrite();
  });
  std::string got;
  char buf[3];
  // Ten bytes pass through a 3-byte buffer; the bound ends the loop even if end of file never
  // arrives.
  for (int i = 0; i < 100; ++i) {
    auto [n, err] = p.Read(buf, sizeof buf);
    got.append(buf, n);
    if (err) {
      EXPECT_TRUE(err.Is(errors::ErrEOF));
      break;
    }
  }
  w.join();
  EXPECT_EQ(got, "<12345678>");
}

TEST(PipeRegion, FileShorterThanTheRegionFailsTheWriter) {
  TempFile f("0123456789");
  Pipe p;
  std::thread w([&] {
    auto [n, err] = p.WriteRegion(f.fd, 4, 20);
    // The file has 10 bytes, so a region starting at 4 can deliver only 10 - 4 = 6 of the 20 asked
    // for.
    EXPECT_EQ(n, 6) << "the bytes that exist were delivered";
    EXPECT_TRUE(err.Is(byteranges::ErrShortRegion));
    // The reader sees this error, not the one WriteRegion returned to the writer.
    p.CloseWrite(Error::New("short"));
  });
  std::string got;
  char buf[4];
  Error last;
  for (int i = 0; i < 100 && !last; ++i) {
    auto [n, err] = p.Read(buf, sizeof buf);
    got.append(buf, n);
    last = err;
  }
  w.join();
  EXPECT_EQ(got, "456789");
  EXPECT_EQ(last.Message(), "short");
}

TEST(PipeRegion, ClosedReaderEndsAPendingOrHeldRegion) {
  TempFile f("0123456789");
  Error gone = Error::New("client went away");
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by the consumer" : "not yet taken");
    Pipe p;
    std::thread w([&] {
      auto [n, err] = p.WriteRegion(f.fd, 0, 10);
      EXPECT_EQ(n, 0) << "a region not sent in full counts as not sent";
      EXPECT_TRUE(err.Is(gone));
      auto [n2, err2] = p.WriteRegion(f.fd, 0, 10);
      EXPECT_TRUE(err2.Is(gone));
    });
    if (held) {
      char buf[4];
      // No further read follows, so the region is still held when the reader closes.
      auto [piece, err] = p.ReadPiece(buf, sizeof buf);
      EXPECT_TRUE(piece.IsRegion());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    p.CloseRead(gone);
    w.join();
  }
}
