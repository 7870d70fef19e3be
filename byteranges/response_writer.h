// ResponseWriter produces the body of a 206 reply as a stream: the bytes of
// one range, or a multipart/byteranges body for several. Optionally the
// stream begins with the status line and header lines (raw mode), so that
// it forms a whole HTTP response.
//
// Use: build it (the length is known at once, nothing is read), run Write on
// a thread of its own, and consume the stream with Read. A consumer that
// stops early calls CloseRead so that the producer ends; join the producer
// before the source goes away. The stream is an io::PieceReader: a consumer
// that can send from a file takes the ranges as file regions.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "byteranges/multi_writer.h"
#include "byteranges/pipe.h"
#include "byteranges/range.h"
#include "byteranges/util.h"
#include "src/base/io.h"

namespace byteranges {

class ResponseWriter final : public io::PieceReader {
 public:
  // The producer: writes the whole stream into the pipe, then closes it;
  // a failure closes the pipe with that error instead.
  void Write();
  // Reads the stream; errors::ErrEOF after its last byte, or the failure
  // the producer closed the stream with.
  std::pair<size_t, Error> Read(char* buf, size_t n) override;
  // Reads the stream as pieces: bytes, or regions of the source's file for
  // the caller to send (see Pipe::ReadPiece). Errors as for Read.
  std::pair<io::Piece, Error> ReadPiece(char* buf, size_t n) override;
  // The consumer gives up: the producer's writes fail with err from now on.
  void CloseRead(const Error& err);
  // After the consumer failed, what the stream itself had to do with it, so
  // that a failing source is told from a failing client: the failure that
  // Read or ReadPiece returned, when one did; else, when the last piece
  // handed out was a region that the file no longer holds in full, an
  // error with the text kShortSource (the file shrank while it was being
  // sent); else none. Consumer side only.
  Error SourceError() const;

  ResponseWriter(io::ReadSeeker& src, std::vector<Part> parts);

 private:
  friend std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriterWithBoudary(
      io::ReadSeeker& src, std::vector<Part> parts, const std::string& boundary, bool outputHeaders);

  void produce();
  void closeWithError(const Error& err);

  io::ReadSeeker& src;
  Buffer headerBuf;
  std::vector<Part> parts;
  std::unique_ptr<Pipe> pw;      // one part: the pipe (its reading end is the stream)
  std::unique_ptr<Writer> mw;    // several parts: the multipart writer (the stream)
  // Consumer side, for SourceError.
  Error failed_;                 // the last failure Read or ReadPiece returned
  io::Piece region_;             // the last piece handed out, when a region
};

// Builds the writer and returns the stream length counted after the first
// CRLF that follows the optional status and header lines: in raw mode the
// HTTP body's length; header-less, the stream is that length plus 2 and
// begins with CRLF. Errors: "no part to write" for an empty list.
std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriterWithBoudary(
    io::ReadSeeker& src, std::vector<Part> parts, const std::string& boundary, bool outputHeaders);

// The same with a fresh random boundary. Errors: also randomBoundary's.
std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriter(
    io::ReadSeeker& src, std::vector<Part> parts, bool outputHeaders);

}  // namespace byteranges
