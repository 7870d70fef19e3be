// An in-memory, unbuffered, synchronous pipe between two threads.
//
// A Write returns only when the reading side has taken all of its bytes
// (over one or more Reads) or when the reading side was closed. Closing the
// writing end without an error makes Reads return EOF once the data is
// consumed; with an error, Reads return that error instead. Closing the
// reading end makes pending and later Writes fail, which is how a consumer
// that gives up tells the producer to stop.
//
// Besides bytes the pipe carries file regions (an open descriptor, an
// offset and a length): the producer names the bytes instead of reading
// them, and a consumer that can send straight from the file (sendfile) takes
// the region whole with ReadPiece. A plain Read copies a region's bytes out
// of the file instead, so every consumer sees the same stream. WriteRegion,
// like Write, returns only once the consumer is done with the region.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "byteranges/util.h"
#include "src/base/io.h"
#include "src/errors/error.h"

namespace byteranges {

using errors::Error;

// "write on closed pipe" / "read on closed pipe": a side used after its own close.
extern const Error ErrClosedPipe;

// The pipe described above; its reading end is the stream's PieceReader.
class Pipe final : public Sink, public io::PieceReader {
 public:
  using Sink::Write;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads up to n bytes of the pending write, blocking until one arrives.
  // A pending region is read from its file (pread). Errors: ErrEOF after a
  // plain CloseWrite, else its error; ErrClosedPipe after CloseRead.
  std::pair<size_t, Error> Read(char* buf, size_t n) override;
  // Like Read, but a pending region is handed out whole instead of copied.
  // The consumer must send all of it: the next ReadPiece or Read counts the
  // region as sent, and the producer's WriteRegion returns. A consumer that
  // cannot send it calls CloseRead.
  std::pair<io::Piece, Error> ReadPiece(char* buf, size_t n) override;
  // Hands all n bytes to the reader; returns how many it took and, when not
  // all, the reason (the reading side's close error).
  std::pair<size_t, Error> Write(const char* buf, size_t n) override;
  // Hands the region [offset, offset+length) of fd to the reader; returns
  // how many of its bytes were delivered and, when not all, the reason:
  // ErrShortRegion when the file ended first, a read error of the file, or
  // the reading side's close error.
  std::pair<int64_t, Error> WriteRegion(int fd, int64_t offset, int64_t length) override;
  bool AcceptsRegions() const override { return true; }

  // Closes the writing end; an empty err means a normal end (EOF).
  void CloseWrite(const Error& err = Error());
  // Closes the reading end; pending and later writes fail with err
  // (ErrClosedPipe when empty).
  void CloseRead(const Error& err = Error());

 private:
  // Waits for the next write; false when the stream is over (*err says how).
  bool waitItem(std::unique_lock<std::mutex>& lk, Error* err);
  // The region handed out by ReadPiece counts as sent.
  void finishHandedRegion();

  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // bytes of the pending write not yet taken
  size_t left_ = 0;
  int fd_ = -1;                 // the pending region, its part not yet taken
  int64_t roff_ = 0;
  int64_t rleft_ = 0;
  bool handed_ = false;         // ReadPiece gave the region out; not yet acknowledged
  Error rfail_;                 // why the pending region cannot be delivered
  bool writing_ = false;        // a writer is inside Write (writes are serialised)
  bool wclosed_ = false;
  Error werr_;                  // what readers get once the write side is closed
  bool rclosed_ = false;
  Error rerr_;                  // what writers get once the read side is closed
};

}  // namespace byteranges
