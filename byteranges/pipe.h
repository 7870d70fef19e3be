// An in-memory, unbuffered, synchronous byte pipe between two threads.
//
// A Write returns only when the reading side has taken all of its bytes
// (over one or more Reads) or when the reading side was closed. Closing the
// writing end without an error makes Reads return EOF once the data is
// consumed; with an error, Reads return that error instead. Closing the
// reading end makes pending and later Writes fail, which is how a consumer
// that gives up tells the producer to stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>

#include "byteranges/util.h"
#include "src/errors/error.h"

namespace byteranges {

using errors::Error;

// "write on closed pipe" / "read on closed pipe": a side used after its own close.
extern const Error ErrClosedPipe;

class Pipe : public Sink {
 public:
  using Sink::Write;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Reads up to n bytes of the pending write, blocking until one arrives.
  std::pair<size_t, Error> Read(char* buf, size_t n);
  // Hands all n bytes to the reader; returns how many it took and, when not
  // all, the reason (the reading side's close error).
  std::pair<size_t, Error> Write(const char* buf, size_t n) override;

  // Closes the writing end; an empty err means a normal end (EOF).
  void CloseWrite(const Error& err = Error());
  // Closes the reading end; pending and later writes fail with err
  // (ErrClosedPipe when empty).
  void CloseRead(const Error& err = Error());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const char* data_ = nullptr;  // bytes of the pending write not yet taken
  size_t left_ = 0;
  bool writing_ = false;        // a writer is inside Write (writes are serialised)
  bool wclosed_ = false;
  Error werr_;                  // what readers get once the write side is closed
  bool rclosed_ = false;
  Error rerr_;                  // what writers get once the read side is closed
};

}  // namespace byteranges
