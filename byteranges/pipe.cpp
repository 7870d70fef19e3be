#include "byteranges/pipe.h"

#include <cstring>

namespace byteranges {

const Error ErrClosedPipe = Error::New("read/write on closed pipe");

std::pair<size_t, Error> Pipe::Read(char* buf, size_t n) {
  std::unique_lock<std::mutex> lk(mu_);
  if (rclosed_) return {0, ErrClosedPipe};
  cv_.wait(lk, [&] { return left_ > 0 || wclosed_ || rclosed_; });
  if (rclosed_) return {0, ErrClosedPipe};
  if (left_ == 0) {  // the writer closed and everything was taken
    return {0, werr_ ? werr_ : errors::ErrEOF};
  }
  size_t k = n < left_ ? n : left_;
  std::memcpy(buf, data_, k);
  data_ += k;
  left_ -= k;
  if (left_ == 0) cv_.notify_all();  // the writer may return now
  return {k, Error()};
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
