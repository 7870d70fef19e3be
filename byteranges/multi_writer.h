// Writer streams the multipart/byteranges body of several parts through a
// pipe: each part's delimiter and header lines, its bytes, then the closing
// delimiter.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "byteranges/pipe.h"
#include "byteranges/range.h"
#include "byteranges/util.h"
#include "src/base/io.h"

namespace byteranges {

class Writer final : public Sink, public io::PieceReader {
 public:
  Writer(io::ReadSeeker& src, std::vector<Part> parts, std::string boundary);

  // All part headers, part bytes and the closing delimiter, minus 2 (the
  // CRLF that begins the first delimiter). Reads nothing from the source.
  int64_t ContentLength() const;
  // "\r\n--B\r\n", the octet-stream line, the Content-Range line, "\r\n".
  // Errors: the sink's write error.
  Error WritePartHeader(Sink& w, const Part& part) const;
  // Every part's header and bytes into the pipe. Errors: the first write or
  // copy error (the reading side's close error, a read error of the source).
  Error WriteMultiParts();

  using Sink::Write;
  std::pair<size_t, Error> Write(const char* buf, size_t n) override { return pipe_->Write(buf, n); }
  std::pair<int64_t, Error> WriteRegion(int fd, int64_t off, int64_t len) override {
    return pipe_->WriteRegion(fd, off, len);
  }
  bool AcceptsRegions() const override { return true; }
  // The stream, read from the pipe (see Pipe::Read and Pipe::ReadPiece).
  std::pair<size_t, Error> Read(char* buf, size_t n) override { return pipe_->Read(buf, n); }
  std::pair<io::Piece, Error> ReadPiece(char* buf, size_t n) override { return pipe_->ReadPiece(buf, n); }

  // Writes the closing delimiter and ends the stream; if the delimiter
  // cannot be written, returns that error and leaves the pipe open.
  Error Close();
  void CloseWithError(const Error& err) { pipe_->CloseWrite(err); }
  // The consumer's side: makes the producer's pending and later writes fail.
  void CloseRead(const Error& err) { pipe_->CloseRead(err); }

  const std::string& Boundary() const { return boundary; }

 private:
  io::ReadSeeker& src;
  std::unique_ptr<Pipe> pipe_;  // both ends: pr reads, pw writes
  std::string boundary;
  std::vector<Part> parts;
};

std::unique_ptr<Writer> NewWriterWithBoundary(io::ReadSeeker& src, std::vector<Part> parts,
                                              std::string boundary);

}  // namespace byteranges
