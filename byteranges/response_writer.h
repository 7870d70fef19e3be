// ResponseWriter produces the body of a 206 reply as a stream: the bytes of
// one range, or a multipart/byteranges body for several. Optionally the
// stream begins with the status line and header lines (raw mode), so that
// it forms a whole HTTP response.
//
// Use: build it (the length is known at once, nothing is read), run Write on
// a thread of its own, and consume the stream with Read. A consumer that
// stops early calls CloseRead so that the producer ends; join the producer
// before the source goes away.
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

namespace byteranges {

class ResponseWriter {
 public:
  // The producer: writes the whole stream into the pipe, then closes it;
  // a failure closes the pipe with that error instead.
  void Write();
  // Reads the stream; errors::ErrEOF after its last byte.
  std::pair<size_t, Error> Read(char* buf, size_t n);
  // Reads the stream as pieces: bytes, or regions of the source's file for
  // the caller to send (see Pipe::ReadPiece).
  std::pair<Piece, Error> ReadPiece(char* buf, size_t n);
  // The consumer gives up: the producer's writes fail with err from now on.
  void CloseRead(const Error& err);

  ResponseWriter(ReadSeeker& src, std::vector<Part> parts);

 private:
  friend std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriterWithBoudary(
      ReadSeeker& src, std::vector<Part> parts, const std::string& boundary, bool outputHeaders);

  void produce();
  void closeWithError(const Error& err);

  ReadSeeker& src;
  Buffer headerBuf;
  std::vector<Part> parts;
  std::unique_ptr<Pipe> pw;      // one part: the pipe (its reading end is the stream)
  std::unique_ptr<Writer> mw;    // several parts: the multipart writer (the stream)
};

// Builds the writer and returns the stream length counted after the first
// CRLF that follows the optional status and header lines: in raw mode the
// HTTP body's length; header-less, the stream is that length plus 2 and
// begins with CRLF. Errors: "no part to write" for an empty list.
std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriterWithBoudary(
    ReadSeeker& src, std::vector<Part> parts, const std::string& boundary, bool outputHeaders);

// The same with a fresh random boundary. Errors: also randomBoundary's.
std::tuple<std::unique_ptr<ResponseWriter>, int64_t, Error> NewResponseWriter(
    ReadSeeker& src, std::vector<Part> parts, bool outputHeaders);

}  // namespace byteranges
