// ServeFile: the whole file (200) or byte ranges (206), one range as bare
// bytes, several as a multipart/byteranges body; ranges that ask for more
// than the file (byteranges::RangeBudget) get the whole file.
#include "src/handlers/fileshdr/serve_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "byteranges/range.h"
#include "byteranges/range_budget.h"
#include "byteranges/response_writer.h"
#include "byteranges/util.h"
#include "src/base/io.h"
#include "src/base/media_type.h"
#include "src/handlers/util/util.h"
#include "src/sniff/sniff.h"
#include "src/web/context_base.h"

namespace fileshdr {

namespace {

using errors::Error;

constexpr const char* rangeHeader = "Range";
constexpr const char* ifRangeHeader = "If-Range";
constexpr size_t sniffLen = 512;

// After the headers went out a failure can only cut the body short. A broken
// connection goes to the panic guard, which reports it and records it; a
// failing source (the file shrank) is recorded here.
void endBody(web::Context& c, const Error& err, const Error& sourceErr) {
  if (!err) return;
  if (sourceErr) {
    c.AddError(sourceErr);
    return;
  }
  throw web::WriteFault(err);
}

// Closes the file reader on every way out of the request.
struct readerCloser {
  io::ReadSeekCloser* r;
  ~readerCloser() {
    // Read-only: closing loses nothing, and the reply is decided by now.
    if (r != nullptr) (void)r->Close();
  }
};

// Runs the producer of a ranged stream and, on every way out, tells it to
// stop (a reply that ended early leaves it blocked in a pipe write) and
// joins it, so that no thread of a download outlives its request.
class producer {
 public:
  explicit producer(byteranges::ResponseWriter& rw) : rw_(rw), t_([&rw] { rw.Write(); }) {}
  ~producer() {
    rw_.CloseRead(Error::New("reply ended"));
    t_.join();
  }

 private:
  byteranges::ResponseWriter& rw_;
  std::thread t_;
};

// Reads exactly n bytes of the stream.
Error readFull(byteranges::ResponseWriter& rw, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto [k, err] = rw.Read(buf + got, n - got);
    got += k;
    if (got == n) break;
    if (err) return err.Is(errors::ErrEOF) ? Error::New("unexpected EOF") : err;
  }
  return Error();
}

// Browsers must not second-guess the sniffed type, and a file that would
// render as a page runs sandboxed, away from the API's origin.
std::vector<std::pair<std::string, std::string>> downloadHeaders(const std::string& contentType) {
  std::vector<std::pair<std::string, std::string>> h{{"X-Content-Type-Options", "nosniff"}};
  if (base::MediaTypeIs(contentType, "text/html") || base::MediaTypeIs(contentType, "text/xml")) {
    h.emplace_back("Content-Security-Policy", "sandbox");
  }
  return h;
}

// Reads the first bytes of the file for the type sniff, up to n of them,
// and puts the reader back at the start. Through the request's own reader,
// not the file system's cache of open files: a download holds nothing open
// after its reply, however many distinct files are fetched. What cannot
// seek (a FIFO) is refused before any read could wait on it. A fresh
// reader stands at the start, so positioned reads of its descriptor do it
// without moving it; what they refuse (a FIFO: ESPIPE at once, never
// waiting) goes the way of the seeks, which give the error.
std::pair<size_t, Error> readHead(io::ReadSeekCloser& r, char* buf, size_t n) {
  if (n == 0) return {0, Error()};
  if (const int fd = r.Fd(); fd >= 0) {
    size_t got = 0;
    for (;;) {
      const ssize_t k = ::pread(fd, buf + got, n - got, static_cast<off_t>(got));
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) break;
      if (k == 0) return {got, Error()};
      got += static_cast<size_t>(k);
      if (got == n) return {got, Error()};
    }
  }
  if (auto [pos, err] = r.Seek(0, 0); err) return {0, err};
  size_t got = 0;
  while (got < n) {
    auto [k, err] = r.Read(buf + got, n - got);
    got += k;
    if (err.Is(errors::ErrEOF)) break;
    if (err) return {got, err};
  }
  if (auto [pos, err] = r.Seek(0, 0); err) return {got, err};
  return {got, Error()};
}

}  // namespace

ServeResult ServeFile(web::Context& c, fs::ISimpleFS& fsRef, const std::string& path, const ServeOptions& opts) {
  const std::string rangeVal = c.GetHeader(rangeHeader);
  const std::string ifRangeVal = c.GetHeader(ifRangeHeader);
  fs::ISimpleFS* fsys = &fsRef;
  ServeResult res;
  // Every reply goes through here, so that the result names its status.
  auto fail = [&c, &res](int code, const Error& e) {
    res.status = code;
    c.JSON(util::ErrResp(c, code, e));
    return res;
  };

  // The reader first, and what it opened decides: one lookup of the path
  // instead of a Stat and then an open. The body comes from the reader, so
  // its file decides the length and the type whatever the path names by
  // now. A path that cannot be opened is examined as before, so that its
  // reply (404, 400 for a folder, the file system's error) is Stat's.
  auto [reader, oerr] = fsys->GetFileReader(path);
  readerCloser closeReader{reader.get()};
  fs::FileInfo info;
  struct stat rst;
  // A regular file's head is read up to its length, not to the end: one
  // read for a small file, not a second one to find the end.
  size_t headLen = sniffLen;
  if (oerr || ::fstat(reader->Fd(), &rst) != 0) {
    auto [sinfo, err] = fsys->Stat(path);
    if (err) {
      if (err.IsNotExist()) return fail(404, Error::New("file does not exist"));
      return fail(500, err);
    }
    if (sinfo.is_dir) {
      return fail(400, Error::New("downloading a folder is not supported"));
    }
    if (oerr) return fail(500, oerr);
    info = sinfo;  // a reader without a descriptor of its own
  } else {
    if (S_ISDIR(rst.st_mode)) {
      return fail(400, Error::New("downloading a folder is not supported"));
    }
    info.size = static_cast<int64_t>(rst.st_size);
    if (S_ISREG(rst.st_mode) && rst.st_size < static_cast<off_t>(sniffLen)) {
      headLen = static_cast<size_t>(rst.st_size);
    }
  }
  char head[sniffLen];
  auto [n, rerr] = readHead(*reader, head, headLen);
  if (rerr) return fail(500, rerr);
  const std::string contentType = sniff::DetectContentType(std::string_view(head, n));
  auto extra = downloadHeaders(contentType);
  extra.insert(extra.end(), opts.extra_headers.begin(), opts.extra_headers.end());

  // The kernel copies the file to the socket; nothing is buffered here.
  // (sendfile does not say which end failed: any failure counts as the
  // connection's.)
  auto sendWhole = [&] {
    res.status = 200;
    res.whole = true;
    endBody(c, c.SendFile(200, reader->Fd(), 0, info.size, contentType, extra), Error());
    return res;
  };
  if (!ifRangeVal.empty() || rangeVal.empty()) return sendWhole();

  // A value that is refused stays refused (401) however many ranges it
  // has; one that would be served but asks for more than the file (too
  // many ranges, or more bytes than it holds) gets the whole file once.
  byteranges::RangeBudget budget(info.size);
  auto [parts, perr] = byteranges::RangeToParts(rangeVal, contentType, std::to_string(info.size), &budget);
  if (perr) return fail(401, perr);
  if (budget.Exceeded()) return sendWhole();
  auto [boundary, berr] = byteranges::randomBoundary();
  if (berr) return fail(500, berr);
  const size_t nparts = parts.size();
  const std::string contentRange = nparts == 1 ? byteranges::contentRangeValue(parts.front()) : "";
  auto [rw, length, werr] = byteranges::NewResponseWriterWithBoudary(*reader, std::move(parts), boundary, false);
  if (werr) return fail(500, werr);

  // Declared after closeReader: the producer is stopped and joined before
  // the reader it uses is closed.
  producer run(*rw);
  // The stream is the reply's body: part headers as bytes, the ranges as
  // regions of the file, sent by the kernel.
  Error serr;
  res.status = 206;
  if (nparts == 1) {
    // The header-less stream of one part begins with CRLF; the bytes follow.
    char crlf[2];
    if (Error cerr = readFull(*rw, crlf, sizeof crlf)) return fail(500, cerr);
    extra.emplace_back("Content-Range", contentRange);
    serr = c.DataFromPieces(206, length, contentType, *rw, extra);
  } else {
    serr = c.DataFromPieces(206, length + 2, "multipart/byteranges; boundary=" + boundary, *rw, extra);
  }
  // Unwinding from here still stops and joins the producer, then closes
  // the reader.
  endBody(c, serr, serr ? rw->SourceError() : Error());
  return res;
}

}  // namespace fileshdr
