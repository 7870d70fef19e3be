// ConnIo: the socket of one accepted connection, with buffered input, body
// reads, gathered writes and sendfile(2), each bounded by a deadline.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "src/base/unique_fd.h"
#include "src/errors/error.h"
#include "src/web/body_pool.h"

namespace web {

using Clock = std::chrono::steady_clock;

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// `ms` from now; no deadline for 0 or less.
inline Clock::time_point DeadlineAfter(int64_t ms) {
  return ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : kNoDeadline;
}

// `ms` from `from`; no deadline for 0 or less.
inline Clock::time_point After(Clock::time_point from, int64_t ms) {
  return ms > 0 ? from + std::chrono::milliseconds(ms) : kNoDeadline;
}

// Owns the socket and closes it when destroyed. Reads go into an input
// buffer that the parser takes from in place; a body of known length goes
// into a pooled BodyBuf. Every read but the look for a request is bounded by
// the read deadline, every write by the write deadline. One thread at a time.
class ConnIo {
 public:
  explicit ConnIo(base::UniqueFd fd) : fd_(std::move(fd)) {}
  ConnIo(const ConnIo&) = delete;
  ConnIo& operator=(const ConnIo&) = delete;

  // Every receive looks without waiting and, within a request, polls
  // against the read deadline (`read_timeout_ms`, 0 or less: none); the wait
  // for a request is the server's. Writes never block for long:
  // sendfile(2), which takes no flags, gives up after a short stall, and the
  // write deadline is checked between its calls of a few MiB each.
  void SetSocketTimeouts(int64_t read_timeout_ms);

  void SetReadDeadline(Clock::time_point t) { read_deadline_ = t; }
  void SetWriteDeadline(Clock::time_point t) { write_deadline_ = t; }
  // A write that makes no progress for `ms` (the peer takes none of the
  // bytes the socket holds) fails, whatever the write deadline; 0 or less:
  // no bound.
  void SetWriteStall(int64_t ms) { write_stall_ms_ = ms; }

  // Input received and not yet taken: Data()[0, Buffered()).
  size_t Buffered() const { return in_len_ - in_off_; }
  const char* Data() const { return in_.get() + in_off_; }
  // Marks the first n buffered bytes as taken.
  void Consume(size_t n) { in_off_ += n; }

  // What ReadSome(true) returns when no input is there.
  static constexpr ssize_t kQuiet = -2;
  // Reads what is available; 0 at end of input, -1 on error or timeout.
  // `idle` is the look for a next request: one receive that does not wait,
  // kQuiet when nothing has come. Every other read polls against the read
  // deadline.
  ssize_t ReadSome(bool idle = false);
  // The socket's descriptor, for watching it.
  int Fd() const { return fd_.Get(); }
  // Frees the input buffer when it holds no input, so that a waiting
  // connection keeps none; the next read makes a new one.
  void ReleaseInput() {
    if (Buffered() > 0) return;
    in_.reset();
    in_cap_ = in_len_ = in_off_ = 0;
  }
  enum class BodyRead { Ok, Eof, Failed };

  // Takes a body of exactly `len` bytes (len > 0) into `out`: what is
  // buffered first, then receives of at most what is still missing, so the
  // bytes after the body stay in the socket for the next request. A body
  // that came whole with its head is viewed where it lies in the input
  // buffer, which stays untouched until the next request is read; otherwise
  // `out` views the body buffer, valid until ReleaseBody. Failed: out of
  // memory, a receive error or the read deadline.
  BodyRead ReadBody(uint64_t len, std::string_view& out);
  // Up to `cap` bytes of input into `dst`: what is buffered first, else one
  // receive before the read deadline. 0 at end of input, -1 on error or
  // timeout. For bodies streamed in parts, whatever their size.
  ssize_t ReadInto(char* dst, size_t cap);
  // The read timeout given to SetSocketTimeouts (0 or less: none).
  int64_t ReadTimeoutMs() const { return read_timeout_ms_; }
  // Reads and drops a body of `len` bytes, what is buffered first, through
  // a small buffer of its own. False when the client ends its side or the
  // read deadline passes first.
  bool SkipBody(uint64_t len);
  // Returns the body buffer to the pool, so that an idle connection holds
  // none; a body read before is invalid from here on.
  void ReleaseBody() {
    if (body_.cap() > 0) BodyPool::Get().Give(std::move(body_));
  }

  // Writes every byte of the vectors before the write deadline. `more`:
  // further bytes follow at once (a file body), so the kernel may hold a
  // partial segment back and send the headers with the first bytes of the
  // body. Errors: "i/o timeout" (the write deadline), "i/o timeout: no
  // progress" (the write stall bound), or the system's ("write: ...",
  // "poll: ...").
  errors::Error WriteV(struct iovec* iov, int n, bool more = false);
  // WriteV of `a` then `b`.
  errors::Error Write(std::string_view a, std::string_view b = {}, bool more = false);

  // Sends `len` bytes of `file` from `off` with sendfile(2), falling back to
  // pread and write where the file does not support it. Errors: WriteV's
  // timeouts, "unexpected EOF" (the file is shorter), or the system's
  // ("sendfile: ...", "read: ...", "write: ...").
  errors::Error SendFile(int file, int64_t off, int64_t len);

  // Sends a last word and closes gently, so that the peer can read it
  // before the socket is gone: ends the sending side, then drains what the
  // peer still sends for a short while.
  void CloseGently();

 private:
  // Receives up to `cap` bytes into `dst` before the read deadline; 0 at
  // end of input, -1 on error or timeout.
  ssize_t RecvInto(char* dst, size_t cap);
  // Waits until the socket takes more bytes, within the write deadline and
  // the stall bound.
  errors::Error WaitWritable();
  errors::Error CopyFile(int file, int64_t off, int64_t len);

  base::UniqueFd fd_;
  // Input bytes [in_off_, in_len_) of `in_` are not parsed yet.
  std::unique_ptr<char[]> in_;
  size_t in_cap_ = 0, in_len_ = 0, in_off_ = 0;
  BodyBuf body_;
  Clock::time_point read_deadline_ = kNoDeadline;
  Clock::time_point write_deadline_ = kNoDeadline;
  int64_t write_stall_ms_ = 0;
  int64_t read_timeout_ms_ = 0;
};

}  // namespace web
