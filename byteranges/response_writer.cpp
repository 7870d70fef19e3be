#include "byteranges/response_writer.h"

#include <sys/stat.h>

#include <exception>

namespace byteranges {

ResponseWriter::ResponseWriter(io::ReadSeeker& s, std::vector<Part> ps) : src(s), parts(std::move(ps)) {}

std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriterWithBoudary(
    io::ReadSeeker& src, std::vector<Part> parts, const std::string& boundary, bool outputHeaders) {
  auto rw = std::make_unique<ResponseWriter>(src, std::move(parts));
  if (rw->parts.empty()) return {nullptr, 0, Error::New("no part to write")};

  if (rw->parts.size() == 1) {
    const Part& p = rw->parts.front();
    if (outputHeaders) {
      if (Error err = writeStatus(rw->headerBuf, 206)) return {nullptr, 0, err};
      if (Error err = writeHeaders(rw->headerBuf, {{"Content-Range", {contentRangeValue(p)}}})) {
        return {nullptr, 0, err};
      }
    }
    rw->pw = std::make_unique<Pipe>();
    int64_t length = p.Length();
    return {std::move(rw), length, Error()};
  }

  if (outputHeaders) {
    if (Error err = writeStatus(rw->headerBuf, 206)) return {nullptr, 0, err};
    if (Error err = writeHeaders(rw->headerBuf,
                                 {{"Content-Type", {"multipart/byteranges; boundary=" + boundary}}})) {
      return {nullptr, 0, err};
    }
  }
  rw->mw = NewWriterWithBoundary(src, rw->parts, boundary);
  int64_t length = rw->mw->ContentLength();
  return {std::move(rw), length, Error()};
}

std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriter(
    io::ReadSeeker& src, std::vector<Part> parts, bool outputHeaders) {
  auto [boundary, err] = randomBoundary();
  if (err) return {nullptr, 0, err};
  return NewResponseWriterWithBoudary(src, std::move(parts), boundary, outputHeaders);
}

void ResponseWriter::Write() {
  // The producer runs on a thread of its own: nothing may escape it, and the
  // consumer must always learn how the stream ended.
  try {
    produce();
  } catch (const std::exception& e) {
    closeWithError(Error::New(std::string("byte-range writer failed: ") + e.what()));
  }
}

// The pipe keeps its first closing reason, so calling this after the stream has already been
// closed changes nothing.
void ResponseWriter::closeWithError(const Error& err) {
  if (pw) pw->CloseWrite(err);
  if (mw) mw->CloseWithError(err);
}

void ResponseWriter::produce() {
  const std::string& head = headerBuf.str();
  if (pw) {
    // One part: [header block], CRLF, the bytes.
    if (Error err = pw->Write(head.data(), head.size()).second) return pw->CloseWrite(err);
    if (Error err = pw->Write("\r\n", 2).second) return pw->CloseWrite(err);
    // An empty error from the copy closes the pipe as a normal end; any other reaches the consumer
    // after the bytes already sent.
    pw->CloseWrite(writePartBody(src, *pw, parts.front()));
    return;
  }
  // No CRLF is sent here, unlike for one part, because the first delimiter begins with its own.
  if (Error err = mw->Write(head.data(), head.size()).second) return mw->CloseWithError(err);
  if (Error err = mw->WriteMultiParts()) return mw->CloseWithError(err);
  // A failed closing delimiter leaves the pipe open; close it so the
  // consumer never waits for an end that will not come.
  if (Error err = mw->Close()) mw->CloseWithError(err);
}

std::pair<size_t, Error> ResponseWriter::Read(char* buf, size_t n) {
  region_ = io::Piece{};
  auto r = pw ? pw->Read(buf, n) : mw->Read(buf, n);
  if (r.second && !r.second.Is(errors::ErrEOF)) failed_ = r.second;
  return r;
}

std::pair<io::Piece, Error> ResponseWriter::ReadPiece(char* buf, size_t n) {
  auto r = pw ? pw->ReadPiece(buf, n) : mw->ReadPiece(buf, n);
  if (r.second && !r.second.Is(errors::ErrEOF)) failed_ = r.second;
  region_ = r.first.IsRegion() ? r.first : io::Piece{};
  return r;
}

Error ResponseWriter::SourceError() const {
  if (failed_ || !region_.IsRegion()) return failed_;
  struct stat st;
  if (::fstat(region_.fd, &st) == 0 && int64_t(st.st_size) < region_.offset + region_.length) {
    return Error::New(kShortSource);
  }
  return Error();
}

// Wakes a producer blocked in a write but does not wait for it to finish.
void ResponseWriter::CloseRead(const Error& err) {
  if (pw) pw->CloseRead(err);
  if (mw) mw->CloseRead(err);
}

}  // namespace byteranges
