#include "byteranges/util.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "src/base/header_key.h"

namespace byteranges {

Error writeStatus(Sink& buf, int code) {
  const char* line = nullptr;
  if (code == 206) line = "HTTP/1.1 206 Partial Content\r\n";
  if (code == 200) line = "HTTP/1.1 200 OK\r\n";
  if (line == nullptr) return Error();
  return buf.Write(std::string(line)).second;
}

Error writeHeaders(Sink& buf, const Header& h) {
  // Canonical names sort as the lines are written.
  Header canon;
  for (const auto& [name, values] : h) {
    auto& dst = canon[base::CanonicalHeaderKey(name)];
    dst.insert(dst.end(), values.begin(), values.end());
  }
  for (const auto& [name, values] : canon) {
    for (const auto& v : values) {
      if (Error err = buf.Write(name + ": " + v + "\r\n").second) return err;
    }
  }
  return Error();
}

const Error ErrShortRegion = Error::New("file region ends past the end of the file");

namespace {

// The part as a region of the source's file. What the file no longer holds
// is not handed over; the stream fails instead, after the bytes that exist.
Error writePartRegion(int fd, Sink& dst, const Part& part) {
  int64_t len = part.Length();
  struct stat st;
  if (fstat(fd, &st) != 0) return Error::Sys("fstat", "", errno);
  // With a 100-byte file, a start of 90 and a length of 20, this is 10: ten bytes are sent, then
  // the error follows. A start past the end makes it negative, hence the clamp to 0.
  int64_t avail = int64_t(st.st_size) - part.rangeStartInt;
  bool shortFile = avail < len;
  if (shortFile) len = avail > 0 ? avail : 0;
  if (len > 0) {
    auto [sent, err] = dst.WriteRegion(fd, part.rangeStartInt, len);
    if (err.Is(ErrShortRegion)) return Error::New(kShortSource);  // shrank meanwhile
    if (err) return err;
    if (sent != len) return Error::New("short write");
  }
  if (shortFile) return Error::New(kShortSource);
  return Error();
}

}  // namespace

Error writePartBody(io::ReadSeeker& src, Sink& dst, const Part& part) {
  if (Error err = src.Seek(part.rangeStartInt, 0).second) return err;
  int64_t left = part.Length();
  if (left <= 0) return Error();
  if (left >= kMinRegion && src.Fd() >= 0 && dst.AcceptsRegions()) {
    return writePartRegion(src.Fd(), dst, part);
  }
  const size_t bufSize = left < int64_t(kCopyChunk) ? size_t(left) : kCopyChunk;
  std::unique_ptr<char[]> buf(new char[bufSize]);
  int idle = 0;
  while (left > 0) {
    size_t want = left < int64_t(bufSize) ? size_t(left) : bufSize;
    auto [n, rerr] = src.Read(buf.get(), want);
    if (n > 0) {
      idle = 0;
      auto [w, werr] = dst.Write(buf.get(), n);
      if (werr) return werr;
      if (w != n) return Error::New("short write");
      left -= int64_t(n);
      if (left == 0) break;
    }
    if (rerr) {
      if (rerr.Is(errors::ErrEOF)) return Error::New(kShortSource);
      return rerr;
    }
    if (n == 0 && ++idle > 100) return Error::New("multiple Read calls return no data or error");
  }
  return Error();
}

std::pair<std::string, Error> randomBoundary() {
  unsigned char raw[30];
  size_t got = 0;
  while (got < sizeof raw) {
    // May return fewer bytes than asked, so the loop continues from the filled prefix.
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {"", Error::Sys("getrandom", "", errno)};
    }
    got += size_t(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(60);
  for (unsigned char b : raw) {
    // High nibble first: 0xa7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return {out, Error()};
}

std::string contentRangeValue(const Part& part) {
  return "bytes " + std::to_string(part.rangeStartInt) + "-" + std::to_string(part.rangeEndInt) +
         "/" + part.fileSize;
}

}  // namespace byteranges
