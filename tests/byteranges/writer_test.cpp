#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include <unistd.h>

#include <cerrno>
#include <functional>

#include "byteranges/multi_writer.h"
#include "byteranges/range.h"
#include "byteranges/response_writer.h"
#include "byteranges/util.h"
#include "src/base/io.h"
#include "tests/support/error_assert.h"

using namespace byteranges;

namespace {

// A source over a string; `shrinkTo` makes it end early, as a file that was
// truncated after its size was taken.
class StringSource : public io::ReadSeeker {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  // The size is looked up again on each call, so a Truncate between two reads takes effect at
  // once, even when it leaves the position beyond the new end. A read near the end returns fewer
  // bytes without an error, and the next one reports the end.
  std::pair<size_t, Error> Read(char* buf, size_t n) override {
    size_t end = data_.size();
    if (pos_ >= end) return {0, errors::ErrEOF};
    size_t k = std::min(n, end - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return {k, Error()};
  }
  // A whence of 0 counts from the start, 1 from the current position and any other value from the
  // end. A target beyond the end is accepted and shows up as end of file in the next Read.
  std::pair<int64_t, Error> Seek(int64_t off, int whence) override {
    if (failSeek) return {0, Error::New("seek failed")};
    int64_t base = whence == 0 ? 0 : whence == 1 ? int64_t(pos_) : int64_t(data_.size());
    if (base + off < 0) return {0, Error::New("invalid argument")};
    pos_ = size_t(base + off);
    return {int64_t(pos_), Error()};
  }
  void Truncate(size_t n) { data_.resize(n); }
  bool failSeek = false;

 private:
  std::string data_;
  size_t pos_ = 0;
};

std::vector<Part> parts(const std::string& value, const std::string& size = "10") {
  auto [ps, err] = RangeToParts(value, "text/plain", size);
  EXPECT_OK(err);
  return ps;
}

// Runs the producer on its own thread and reads the stream to its end.
// Reads in small odd-sized pieces to cross write boundaries.
std::pair<std::string, Error> drain(ResponseWriter& rw, size_t chunk = 7) {
  // Write and the reads have to overlap, so the producer starts before the loop and is joined only
  // after it. Joining earlier would leave a waiting producer with nobody to read from it.
  std::thread producer([&] { rw.Write(); });
  std::string out;
  Error err;
  std::vector<char> buf(chunk);
  while (true) {
    auto [n, e] = rw.Read(buf.data(), buf.size());
    // The bytes are kept before the error is looked at, so a read that returns both loses nothing.
    out.append(buf.data(), n);
    if (e) {
      // End of file is the normal end and leaves err empty; a different error is handed to the
      // test.
      if (!e.Is(errors::ErrEOF)) err = e;
      break;
    }
  }
  producer.join();
  return {out, err};
}

const std::string kB = "B";

}  // namespace

TEST(ResponseWriter, OnePartBothModes) {
  struct Case {
    bool raw;
    std::string want;
  } cases[] = {
      {false, "\r\n01234"},
      {true, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\n\r\n01234"},
  };
  for (const auto& c : cases) {
    StringSource src("0123456789");
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=0-4"), kB, c.raw);
    ASSERT_OK(err);
    EXPECT_EQ(length, 5);
    auto [out, rerr] = drain(*rw);
    EXPECT_OK(rerr);
    EXPECT_EQ(out, c.want) << "raw " << c.raw;
  }
}

TEST(ResponseWriter, SeveralPartsBothModes) {
  const std::string multipart =
      "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/10\r\n\r\n01"
      "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-6/10\r\n\r\n56"
      "\r\n--B--";
  for (bool raw : {false, true}) {
    StringSource src("0123456789");
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=0-1,5-6"), kB, raw);
    ASSERT_OK(err);
    EXPECT_EQ(length, int64_t(multipart.size()) - 2);
    auto [out, rerr] = drain(*rw, 3);
    EXPECT_OK(rerr);
    const std::string head =
        raw ? "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n" : "";
    EXPECT_EQ(out, head + multipart) << "raw " << raw;
  }
}

TEST(ResponseWriter, OpenSuffixAndEmptyParts) {
  StringSource src("0123456789");
  auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=5-,-3,-0"), kB, false);
  ASSERT_FALSE(err);
  const std::string want =
      "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-9/10\r\n\r\n56789"
      "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 7-9/10\r\n\r\n789"
      "\r\n--B\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 10-9/10\r\n\r\n"
      "\r\n--B--";
  auto [out, rerr] = drain(*rw);
  EXPECT_OK(rerr);
  EXPECT_EQ(out, want);
  EXPECT_EQ(length + 2, int64_t(out.size()));
}

TEST(ResponseWriter, LargeRangeCrossesManyWrites) {
  // The odd 12345 bytes make the last chunk a short one.
  std::string data(3 * kCopyChunk + 12345, '\0');
  // The values repeat only after 251 positions, so data shifted by a smaller distance does not
  // compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 131 % 251);
  const std::string size = std::to_string(data.size());
  // One part.
  {
    StringSource src(data);
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=1-", size), kB, false);
    ASSERT_FALSE(err);
    auto [out, rerr] = drain(*rw, 64 * 1024 + 1);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(int64_t(out.size()), length + 2);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both large strings.
    EXPECT_TRUE(out.substr(2) == data.substr(1));
  }
  // Overlapping parts: each is read from the source afresh.
  {
    StringSource src(data);
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=0-,100-200000", size), kB, false);
    ASSERT_FALSE(err);
    auto [out, rerr] = drain(*rw, 4096);
    EXPECT_FALSE(rerr);
    EXPECT_EQ(int64_t(out.size()), length + 2);
    EXPECT_NE(out.find(data.substr(100, 200000 - 100 + 1)), std::string::npos);
  }
}

TEST(ResponseWriter, TruncatedSourceFailsTheStream) {
  for (const std::string range : {"bytes=2-9", "bytes=0-1,4-9"}) {
    StringSource src("0123456789");
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts(range), kB, false);
    ASSERT_FALSE(err);
    src.Truncate(6);  // after the lengths were computed
    auto [out, rerr] = drain(*rw);
    EXPECT_EQ(rerr.Message(), "request range length is larger than file size") << range;
    EXPECT_LT(int64_t(out.size()), length + 2);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.substr(out.size() - 2), "45") << "the bytes before the failure are delivered";
    EXPECT_EQ(out.find("--B--"), std::string::npos) << "no closing delimiter after a failure";
  }
}

// Seeking already fails when the writer is built, yet building must succeed: the error belongs to
// the stream, and the consumer gets it with its message unchanged.
TEST(ResponseWriter, SeekFailureReachesTheConsumer) {
  for (const std::string range : {"bytes=2-9", "bytes=0-1,4-9"}) {
    StringSource src("0123456789");
    src.failSeek = true;
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts(range), kB, false);
    ASSERT_FALSE(err);
    auto [out, rerr] = drain(*rw);
    EXPECT_EQ(rerr.Message(), "seek failed") << range;
  }
}

// An empty list is refused when the writer is built, so no stream without parts ever starts; the
// writer pointer is then null.
TEST(ResponseWriter, NoPartsIsRefused) {
  StringSource src("0123456789");
  for (bool raw : {false, true}) {
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, {}, kB, raw);
    EXPECT_EQ(err.Message(), "no part to write");
    EXPECT_EQ(rw, nullptr);
  }
  auto [rw, length, err] = NewResponseWriter(src, {}, false);
  EXPECT_EQ(err.Message(), "no part to write");
}

TEST(ResponseWriter, ConsumerThatStopsEndsTheProducer) {
  // Eight chunks are far more than the single read of at most 100 bytes below, so the producer
  // still has data to deliver when the consumer stops.
  std::string data(8 * kCopyChunk, 'x');
  for (const std::string range : {"bytes=0-", "bytes=0-,0-"}) {
    StringSource src(data);
    auto [rw, length, err] =
        NewResponseWriterWithBoudary(src, parts(range, std::to_string(data.size())), kB, false);
    ASSERT_FALSE(err);
    std::atomic<bool> done{false};
    std::thread producer([&] {
      rw->Write();
      done = true;
    });
    char buf[100];
    auto [n, rerr] = rw->Read(buf, sizeof buf);
    EXPECT_GT(n, 0u);
    rw->CloseRead(Error::New("client went away"));
    // Bounded wait: the producer must notice and end on its own.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait lasts at most 500 times 10 ms, about five seconds. The result is recorded before
    // the join, because the join would block on a producer that had not ended.
    EXPECT_TRUE(done) << range;
    producer.join();
    // Once the read side is closed, a read gives an error and no bytes, even though the range was
    // not finished.
    auto [n2, rerr2] = rw->Read(buf, sizeof buf);
    EXPECT_EQ(n2, 0u);
    EXPECT_TRUE(rerr2);
  }
}

// A boundary is 60 lowercase hex digits, and fifty draws must all differ.
TEST(ResponseWriter, FreshBoundaries) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto [b, err] = randomBoundary();
    ASSERT_FALSE(err);
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 50u);
  // NewResponseWriter names its own boundary in the raw Content-Type line.
  StringSource src("0123456789");
  auto [rw, length, err] = NewResponseWriter(src, parts("bytes=0-0,9-9"), true);
  ASSERT_FALSE(err);
  auto [out, rerr] = drain(*rw);
  size_t at = out.find("boundary=");
  ASSERT_NE(at, std::string::npos);
  // The 9 is the length of "boundary=", and 60 is the size checked above.
  std::string b = out.substr(at + 9, 60);
  EXPECT_NE(out.find("\r\n--" + b + "--"), std::string::npos);
  // The body is measured from the CRLF before the first delimiter, which skips the raw head; that
  // CRLF is the 2 that the length leaves out.
  EXPECT_EQ(int64_t(out.size() - out.find("\r\n--" + b + "\r\n")), length + 2);
}

// The open range 9- becomes 9-9, so the three part headers are equally long, 80 bytes each. With 5
// data bytes and the 9-byte closing delimiter, less the first CRLF, the length is 240 + 5 + 9 - 2
// = 252.
TEST(MultiWriter, ContentLengthMatchesTheStreamWithoutReading) {
  StringSource src("0123456789");
  src.failSeek = true;  // the length must not touch the source
  auto w = NewWriterWithBoundary(src, parts("bytes=0-1,5-6,9-"), "abc");
  const std::string hdr = "\r\n--abc\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/10\r\n\r\n";
  EXPECT_EQ(w->ContentLength(), int64_t(3 * hdr.size() + 2 + 2 + 1 + std::string("\r\n--abc--").size() - 2));
}

// A sink that refuses every write, as a pipe whose reader went away.
class RefusingSink : public Sink {
 public:
  using Sink::Write;
  std::pair<size_t, Error> Write(const char*, size_t) override { return {0, err}; }
  const Error err = Error::New("reader went away");
};

TEST(MultiWriter, PartHeaderReportsTheSinksWriteError) {
  StringSource src("0123456789");
  std::vector<Part> ps = parts("bytes=0-1,5-6");
  auto w = NewWriterWithBoundary(src, ps, "abc");
  RefusingSink refusing;
  EXPECT_TRUE(w->WritePartHeader(refusing, ps[0]).Is(refusing.err));
  Buffer buf;
  EXPECT_OK(w->WritePartHeader(buf, ps[1]));
  EXPECT_EQ(buf.str(), "\r\n--abc\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-6/10\r\n\r\n");
}

TEST(Util, StatusLinesAndHeaders) {
  struct {
    int code;
    std::string want;
  } cases[] = {{206, "HTTP/1.1 206 Partial Content\r\n"}, {200, "HTTP/1.1 200 OK\r\n"}, {404, ""}, {500, ""}};
  for (const auto& c : cases) {
    Buffer b;
    EXPECT_FALSE(writeStatus(b, c.code));
    EXPECT_EQ(b.str(), c.want) << c.code;
  }
  Buffer b;
  ASSERT_FALSE(writeHeaders(b, {{"x-b", {"2", "1"}}, {"content-TYPE", {"t"}}, {"Accept-ranges", {"bytes"}}}));
  EXPECT_EQ(b.str(), "Accept-Ranges: bytes\r\nContent-Type: t\r\nX-B: 2\r\nX-B: 1\r\n");
}

// An exception that left the producer's thread function would end the whole program. Write has to
// turn it into the stream's error, with its own prefix before the exception's text.
TEST(ResponseWriter, AFaultInTheProducerEndsTheStreamWithAnError) {
  // A source whose read throws, as an allocation failure would.
  class Throwing : public StringSource {
   public:
    Throwing() : StringSource("0123456789") {}
    std::pair<size_t, Error> Read(char*, size_t) override { throw std::runtime_error("out of memory"); }
  };
  for (const std::string range : {"bytes=0-4", "bytes=0-1,5-6"}) {
    Throwing src;
    auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts(range), kB, false);
    ASSERT_FALSE(err);
    auto [out, rerr] = drain(*rw);
    EXPECT_EQ(rerr.Message(), "byte-range writer failed: out of memory") << range;
  }
}

namespace {

// A source over a temporary file that offers its descriptor, so that the
// writer names the ranges as file regions.
class FileSource : public io::ReadSeeker {
 public:
  // mkstemp writes the final name into the array, so the path is copied after the call. Writing
  // the data leaves the descriptor's offset at the end of the file, so a range has to be reached
  // by Seek or by a read that names its offset.
  explicit FileSource(const std::string& data) {
    char tmpl[] = "/tmp/ferrydock-ranges-XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    EXPECT_EQ(write(fd_, data.data(), data.size()), ssize_t(data.size()));
  }
  // The descriptor belongs to this object, and regions refer to it by number. The source must
  // therefore outlive the use of any region; the tests declare it before the writer, so it is
  // destroyed after it.
  ~FileSource() override {
    close(fd_);
    unlink(path_.c_str());
  }
  // The system call reports the end of the file as zero bytes, which is turned into ErrEOF as in
  // StringSource.
  std::pair<size_t, Error> Read(char* buf, size_t n) override {
    ssize_t r = ::read(fd_, buf, n);
    if (r < 0) return {0, Error::Sys("read", path_, errno)};
    if (r == 0) return {0, errors::ErrEOF};
    return {size_t(r), Error()};
  }
  std::pair<int64_t, Error> Seek(int64_t off, int whence) override {
    off_t r = lseek(fd_, off, whence);
    if (r < 0) return {0, Error::Sys("seek", path_, errno)};
    return {int64_t(r), Error()};
  }
  int Fd() const override { return fd_; }
  // Shortens the file under the same descriptor, so the writer's parts keep the lengths taken
  // before.
  void Truncate(off_t n) { EXPECT_EQ(ftruncate(fd_, n), 0); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Reads the stream piece by piece as a sending consumer would, copying each
// region from its file; counts the regions. A region the file no longer
// holds in full fails as sendfile would, and ends the reply.
struct PieceDrain {
  std::string out;
  Error err;
  int regions = 0;
};
PieceDrain drainPieces(ResponseWriter& rw, const std::function<void()>& onFirstRegion = nullptr) {
  std::thread producer([&] { rw.Write(); });
  PieceDrain d;
  char buf[64];
  while (true) {
    auto [p, e] = rw.ReadPiece(buf, sizeof buf);
    if (p.IsRegion()) {
      if (d.regions++ == 0 && onFirstRegion) onFirstRegion();
      std::string bytes(size_t(p.length), '\0');
      // pread takes its own offset and leaves the descriptor's shared one alone, so copying here
      // does not disturb the producer's use of the same file.
      ssize_t r = pread(p.fd, bytes.data(), bytes.size(), p.offset);
      if (r != p.length) {
        d.err = Error::New("unexpected EOF");
        // Closing the read side releases the producer; without it the join below could wait for a
        // thread that nobody reads from any more.
        rw.CloseRead(d.err);
        break;
      }
      d.out += bytes;
    } else {
      d.out.append(buf, p.n);
    }
    if (e) {
      if (!e.Is(errors::ErrEOF)) d.err = e;
      break;
    }
  }
  producer.join();
  return d;
}

}  // namespace

// Bytes that differ from position to position, so that a misplaced range shows.
std::string patterned(size_t n) {
  std::string d(n, '\0');
  // The letters from i * 7 alone would repeat every 26 positions. The i / 251 term moves them on
  // by one at each multiple of 251, so ranges a multiple of 26 apart differ too.
  for (size_t i = 0; i < n; ++i) d[i] = char('a' + (i * 7 + i / 251) % 26);
  return d;
}

// The same bytes as from a plain source, whether the consumer copies the
// stream or takes the long ranges as regions; short ones stay bytes.
TEST(ResponseWriterRegions, SameStreamAsCopying) {
  const std::string data = patterned(4 * size_t(kMinRegion));
  const std::string size = std::to_string(data.size());
  // Both ends count, so an end of kMinRegion - 2 makes a range one byte below the limit, and
  // kMinRegion - 1 makes one of exactly the limit, which must already be a region.
  const std::string justShort = "bytes=0-" + std::to_string(kMinRegion - 2);
  const std::string justLong = "bytes=0-" + std::to_string(kMinRegion - 1);
  const struct {
    std::string range;
    int regions;
  } cases[] = {
      {"bytes=2-9", 0},
      {justShort, 0},
      {justLong, 1},
      {"bytes=1-", 1},
      {"bytes=0-9,1000-", 1},
      {"bytes=-0,-70000,0-65535,5-9", 2},
  };
  // The plain source gives the reference stream for each range and mode. In the last row the empty
  // part and the five bytes of 5-9 stay bytes, while -70000 and 0-65535 are the two regions.
  for (const auto& tc : cases) {
    for (bool raw : {false, true}) {
      SCOPED_TRACE(tc.range + (raw ? " raw" : ""));
      StringSource plain(data);
      auto [want_rw, want_len, werr] = NewResponseWriterWithBoudary(plain, parts(tc.range, size), kB, raw);
      ASSERT_FALSE(werr);
      auto [want, e0] = drain(*want_rw, 4096);
      ASSERT_FALSE(e0);

      // Read must hide the regions: a consumer that only copies gets the same bytes from a file,
      // whatever its buffer size.
      FileSource f1(data);
      auto [rw1, len1, err1] = NewResponseWriterWithBoudary(f1, parts(tc.range, size), kB, raw);
      ASSERT_FALSE(err1);
      EXPECT_EQ(len1, want_len);
      auto [copied, e1] = drain(*rw1, 4093);
      EXPECT_FALSE(e1);
      EXPECT_TRUE(copied == want);

      FileSource f2(data);
      auto [rw2, len2, err2] = NewResponseWriterWithBoudary(f2, parts(tc.range, size), kB, raw);
      ASSERT_FALSE(err2);
      PieceDrain d = drainPieces(*rw2);
      EXPECT_FALSE(d.err);
      EXPECT_TRUE(d.out == want);
      EXPECT_EQ(d.regions, tc.regions);
    }
  }
}

// A large range is one region: nothing of it passes through memory.
TEST(ResponseWriterRegions, LargeRangeIsOneRegion) {
  // The size spans more than three copy chunks, so a count of one shows that a region is not
  // divided at chunk limits.
  std::string data(3 * kCopyChunk + 17, 'x');
  FileSource f(data);
  auto [rw, length, err] = NewResponseWriterWithBoudary(f, parts("bytes=1-", std::to_string(data.size())), kB, false);
  ASSERT_FALSE(err);
  PieceDrain d = drainPieces(*rw);
  EXPECT_FALSE(d.err);
  EXPECT_EQ(d.regions, 1);
  EXPECT_EQ(int64_t(d.out.size()), length + 2);
}

TEST(ResponseWriterRegions, FileThatShrinksFailsTheStream) {
  const std::string msg = "request range length is larger than file size";
  const std::string data = patterned(4 * size_t(kMinRegion));
  const std::string size = std::to_string(data.size());
  for (const std::string range : {"bytes=1000-", "bytes=0-1,1000-"}) {
    SCOPED_TRACE(range);
    {  // shrunk before the range is handed over: the bytes that exist, then the error
      FileSource f(data);
      auto [rw, length, err] = NewResponseWriterWithBoudary(f, parts(range, size), kB, false);
      ASSERT_FALSE(err);
      // From offset 1000, a file of 3000 bytes still has 2000 to give. The writer must cut the
      // region to these: a region longer than the file would end drainPieces with its own
      // "unexpected EOF" instead of msg.
      f.Truncate(3000);
      PieceDrain d = drainPieces(*rw);
      EXPECT_EQ(d.regions, 1);
      EXPECT_EQ(d.err.Message(), msg);
      ASSERT_GE(d.out.size(), 2000u);
      EXPECT_TRUE(d.out.substr(d.out.size() - 2000) == data.substr(1000, 2000));
      EXPECT_EQ(d.out.find("--B--"), std::string::npos);
    }
    {  // shrunk while a copying consumer reads the region
      FileSource f(data);
      auto [rw, length, err] = NewResponseWriterWithBoudary(f, parts(range, size), kB, false);
      ASSERT_FALSE(err);
      std::thread producer([&] { rw->Write(); });
      std::string out;
      Error last;
      char buf[100];
      bool cut = false;
      for (int i = 0; i < 100000 && !last; ++i) {
        auto [n, e] = rw->Read(buf, sizeof buf);
        out.append(buf, n);
        // At this point at most 3100 bytes have come out, which puts the reader no further than
        // about offset 4100. The cut at 5000 lies ahead of it, so the last ten bytes must be
        // offsets 4990 to 4999.
        if (!cut && out.size() > 3000) {
          f.Truncate(5000);  // inside the region from 1000
          cut = true;
        }
        last = e;
      }
      producer.join();
      EXPECT_TRUE(cut);
      EXPECT_EQ(last.Message(), msg);
      ASSERT_GE(out.size(), 10u);
      EXPECT_EQ(out.substr(out.size() - 10), data.substr(4990, 10));
    }
  }
}

// After a reply failed, SourceError tells a failing source from a failing
// consumer: the stream's own failure, once the consumer has seen it, or a
// region handed out that the file no longer holds in full.
TEST(ResponseWriterRegions, SourceErrorTellsAFailingSourceFromAFailingConsumer) {
  const std::string msg = "request range length is larger than file size";
  const std::string data = patterned(4 * size_t(kMinRegion));
  const std::string size = std::to_string(data.size());
  const struct {
    const char* name;
    off_t sizeAtStart;     // the file's size once the lengths are known; 0 keeps it
    off_t sizeWhileHeld;   // its size while the consumer holds the region; 0 keeps it
    bool readToEnd;        // the consumer goes on until the stream ends
    std::string want;
  } cases[] = {
      {"the consumer failed on an intact file", 0, 0, false, ""},
      {"the file shrank under the region held", 0, 5000, false, msg},
      {"the file ended before the range did", 3000, 0, true, msg},
      {"the stream ended well", 0, 0, true, ""},
  };
  for (const auto& tc : cases) {
    for (const std::string range : {"bytes=1000-", "bytes=0-1,1000-"}) {
      SCOPED_TRACE(std::string(tc.name) + ", " + range);
      FileSource f(data);
      auto [rw, length, err] = NewResponseWriterWithBoudary(f, parts(range, size), kB, false);
      ASSERT_FALSE(err);
      if (tc.sizeAtStart > 0) f.Truncate(tc.sizeAtStart);
      std::thread producer([&] { rw->Write(); });
      char buf[256];
      io::Piece p;
      Error e;
      while (!e && !p.IsRegion()) std::tie(p, e) = rw->ReadPiece(buf, sizeof buf);
      const bool held = p.IsRegion();
      if (tc.sizeWhileHeld > 0) f.Truncate(tc.sizeWhileHeld);
      while (tc.readToEnd && !e) std::tie(p, e) = rw->ReadPiece(buf, sizeof buf);
      const Error got = rw->SourceError();
      rw->CloseRead(Error::New("client went away"));
      producer.join();
      EXPECT_TRUE(held);
      EXPECT_EQ(e.Is(errors::ErrEOF), tc.readToEnd && tc.want.empty());
      EXPECT_EQ(got.Message(), tc.want);
    }
  }
}

TEST(ResponseWriterRegions, ConsumerThatStopsDuringARegionEndsTheProducer) {
  std::string data(4 * kCopyChunk, 'x');
  for (const std::string range : {"bytes=0-", "bytes=0-,0-"}) {
    SCOPED_TRACE(range);
    FileSource f(data);
    auto [rw, length, err] = NewResponseWriterWithBoudary(f, parts(range, std::to_string(data.size())), kB, false);
    ASSERT_FALSE(err);
    std::atomic<bool> done{false};
    std::thread producer([&] {
      rw->Write();
      done = true;
    });
    char buf[256];
    bool region = false;
    // The CRLF and the part headers come as plain bytes before the region, so a few pieces may
    // pass first; the bound stops the loop if no region turns up.
    for (int i = 0; i < 10 && !region; ++i) {
      auto [p, e] = rw->ReadPiece(buf, sizeof buf);
      ASSERT_FALSE(e);
      region = p.IsRegion();
    }
    ASSERT_TRUE(region);
    // The region has been taken but none of its bytes were copied, so the producer has to end
    // although the range was never used up.
    rw->CloseRead(Error::New("client went away"));
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    producer.join();
    // After the close, no further region may be handed out, since the caller has given up on the
    // reply.
    auto [p, e] = rw->ReadPiece(buf, sizeof buf);
    EXPECT_TRUE(e);
    EXPECT_FALSE(p.IsRegion());
  }
}

// Part headers and short parts reach the consumer in one hand-over, not two
// per part; the closing delimiter follows on its own.
TEST(MultiWriter, ShortPartsTravelTogether) {
  StringSource src("0123456789");
  auto [rw, length, err] = NewResponseWriterWithBoudary(src, parts("bytes=0-1,3-4,6-6,8-9"), kB, false);
  ASSERT_FALSE(err);
  std::thread producer([&] { rw->Write(); });
  std::string first(1 << 16, '\0');
  auto [n, rerr] = rw->Read(first.data(), first.size());
  first.resize(n);
  std::string rest;
  char buf[64];
  for (int i = 0; i < 100; ++i) {
    auto [k, e] = rw->Read(buf, sizeof buf);
    rest.append(buf, k);
    if (e) break;
  }
  producer.join();
  EXPECT_FALSE(rerr);
  EXPECT_EQ(rest, "\r\n--B--");
  EXPECT_EQ(int64_t(first.size() + rest.size()), length + 2);
  EXPECT_NE(first.find("bytes 8-9/10\r\n\r\n89"), std::string::npos);
}
