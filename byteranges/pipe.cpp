#include "byteranges/pipe.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace byteranges {

const Error ErrClosedPipe = Error::New("read/write on closed pipe");

void Pipe::finishHandedRegion() {
  if (!handed_) return;
  handed_ = false;
  roff_ += rleft_;
  rleft_ = 0;
  cv_.notify_all();  // the writer of the region may return now
}

bool Pipe::waitItem(std::unique_lock<std::mutex>& lk, Error* err) {
  // A region that cannot be delivered (rfail_ set) is no item: its writer
  // returns and closes the stream with the reason.
  cv_.wait(lk, [&] { return left_ > 0 || (rleft_ > 0 && !rfail_) || wclosed_ || rclosed_; });
  if (rclosed_) {
    *err = ErrClosedPipe;
    return false;
  }
  if (left_ == 0 && (rleft_ == 0 || rfail_)) {  // the writer closed and everything was taken
    *err = werr_ ? werr_ : errors::ErrEOF;
    return false;
  }
  return true;
}

std::pair<size_t, Error> Pipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (rclosed_) return {0, ErrClosedPipe};
  finishHandedRegion();
  for (;;) {
    Error err;
    if (!waitItem(lk, &err)) return {0, err};
    if (left_ > 0) {
      size_t k = n < left_ ? n : left_;
      std::memcpy(buf, data_, k);
      data_ += k;
      left_ -= k;
      if (left_ == 0) cv_.notify_all();  // the writer may return now
      return {k, Error()};
    }
    // A region: copy its next bytes out of the file. The writer is blocked
    // until the region is done, so holding the lock costs it nothing.
    size_t want = int64_t(n) < rleft_ ? n : size_t(rleft_);
    ssize_t r = ::pread(fd_, buf, want, roff_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      rfail_ = r == 0 ? ErrShortRegion : Error::Sys("read", "", errno);
      cv_.notify_all();
      continue;  // the writer now closes the stream with its error
    }
    roff_ += r;
    rleft_ -= r;
    if (rleft_ == 0) cv_.notify_all();
    return {size_t(r), Error()};
  }
}

std::pair<io::Piece, Error> Pipe::ReadPiece(char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (rclosed_) return {io::Piece{}, ErrClosedPipe};
  finishHandedRegion();
  Error err;
  if (!waitItem(lk, &err)) return {io::Piece{}, err};
  io::Piece p;
  if (left_ > 0) {
    size_t k = n < left_ ? n : left_;
    std::memcpy(buf, data_, k);
    data_ += k;
    left_ -= k;
    if (left_ == 0) cv_.notify_all();
    p.n = k;
    return {p, Error()};
  }
  handed_ = true;
  p.fd = fd_;
  p.offset = roff_;
  p.length = rleft_;
  return {p, Error()};
}

std::pair<size_t, Error> Pipe::Write(const char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  // One write at a time, so the reader never sees two writes interleaved.
  cv_.wait(lk, [&] { return !writing_ || rclosed_ || wclosed_; });
  if (wclosed_) return {0, ErrClosedPipe};
  if (rclosed_) return {0, rerr_};
  if (n == 0) return {0, Error()};
  writing_ = true;
  data_ = buf;
  left_ = n;
  cv_.notify_all();
  cv_.wait(lk, [&] { return left_ == 0 || rclosed_ || wclosed_; });
  size_t taken = n - left_;
  Error err;
  if (left_ > 0) err = rclosed_ ? rerr_ : ErrClosedPipe;
  data_ = nullptr;
  left_ = 0;
  writing_ = false;
  cv_.notify_all();
  return {taken, err};
}

std::pair<int64_t, Error> Pipe::WriteRegion(int fd, int64_t offset, int64_t length) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return !writing_ || rclosed_ || wclosed_; });
  if (wclosed_) return {0, ErrClosedPipe};
  if (rclosed_) return {0, rerr_};
  if (length <= 0) return {0, Error()};
  writing_ = true;
  fd_ = fd;
  roff_ = offset;
  rleft_ = length;
  rfail_ = Error();
  handed_ = false;
  cv_.notify_all();
  cv_.wait(lk, [&] { return rleft_ == 0 || rfail_ || rclosed_ || wclosed_; });
  int64_t taken = length - rleft_;
  Error err;
  if (rleft_ > 0) {
    // A region the consumer holds when it closes was not (all) sent: count
    // none of its rest as delivered.
    err = rclosed_ ? rerr_ : rfail_ ? rfail_ : ErrClosedPipe;
  }
  fd_ = -1;
  roff_ = 0;
  rleft_ = 0;
  rfail_ = Error();
  handed_ = false;
  writing_ = false;
  cv_.notify_all();
  return {taken, err};
}

void Pipe::CloseWrite(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (wclosed_) return;
  wclosed_ = true;
  werr_ = err;
  cv_.notify_all();
}

void Pipe::CloseRead(const Error& err) {
  std::lock_guard<std::mutex> lk(mu_);
  if (rclosed_) return;
  rclosed_ = true;
  rerr_ = err ? err : ErrClosedPipe;
  cv_.notify_all();
}

}  // namespace byteranges
