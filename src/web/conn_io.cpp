#include "src/web/conn_io.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace web {

using errors::Error;

namespace {

// Milliseconds left for poll(2): -1 without a deadline, 0 when passed.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

const Error kTimeout = Error::New("i/o timeout");
const Error kStalled = Error::New("i/o timeout: no progress");

// Bytes the socket holds that the peer has not acknowledged; -1 when the
// socket cannot tell.
int Unacked(int fd) {
  int n = 0;
  return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

// The most a body's declared length reserves before its bytes arrive: a
// client cannot make the server hold much more than it has sent.
constexpr size_t kBodyUpfront = 64u << 20;

// At most this much per sendfile(2) call: on a blocking socket one call
// runs for as long as the client keeps taking bytes, however slowly, and
// the write deadline is only checked between calls.
constexpr int64_t kSendFileChunk = 4 << 20;

}  // namespace

void ConnIo::SetSocketTimeouts(int64_t read_timeout_ms) {
  read_timeout_ms_ = read_timeout_ms;
  struct timeval stall{0, 100 * 1000};
  ::setsockopt(fd_.Get(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
}

ssize_t ConnIo::ReadSome(bool idle) {
  if (in_off_ > 0) {
    std::memmove(in_.get(), in_.get() + in_off_, in_len_ - in_off_);
    in_len_ -= in_off_;
    in_off_ = 0;
  }
  if (in_cap_ - in_len_ < 8192) {
    size_t cap = std::max<size_t>(16384, in_cap_ * 2);
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (in_len_ > 0) std::memcpy(bigger.get(), in_.get(), in_len_);
    in_ = std::move(bigger);
    in_cap_ = cap;
  }
  if (idle) {
    for (;;) {
      ssize_t n = ::recv(fd_.Get(), in_.get() + in_len_, in_cap_ - in_len_, MSG_DONTWAIT);
      if (n >= 0) {
        in_len_ += static_cast<size_t>(n);
        return n;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kQuiet;
      if (errno != EINTR) return -1;
    }
  }
  ssize_t n = RecvInto(in_.get() + in_len_, in_cap_ - in_len_);
  if (n > 0) in_len_ += static_cast<size_t>(n);
  return n;
}

ssize_t ConnIo::RecvInto(char* dst, size_t cap) {
  const int fd = fd_.Get();
  for (;;) {
    ssize_t n = ::recv(fd, dst, cap, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    struct pollfd p{fd, POLLIN, 0};
    int t = PollTimeout(read_deadline_);
    if (t == 0) return -1;
    int r = ::poll(&p, 1, t);
    if (r == 0) return -1;
    if (r < 0 && errno != EINTR) return -1;
  }
}

ConnIo::BodyRead ConnIo::ReadBody(uint64_t len, std::string_view& out) {
  const size_t have = Buffered();
  if (have >= len) {
    out = std::string_view(Data(), static_cast<size_t>(len));
    in_off_ += static_cast<size_t>(len);
    return BodyRead::Ok;
  }
  if (len > SIZE_MAX / 2) return BodyRead::Failed;
  const auto want = static_cast<size_t>(len);
  if (body_.cap() == 0) body_ = BodyPool::Get().Take(want);
  if (!body_.Reserve(std::min(want, std::max(kBodyUpfront, have)), 0)) return BodyRead::Failed;
  std::memcpy(body_.data(), Data(), have);
  in_off_ += have;
  size_t got = have;
  while (got < want) {
    if (body_.cap() == got) {
      // Grown as the bytes come, never past the declared length.
      size_t grown = got <= want / 2 ? got * 2 : want;
      if (!body_.Reserve(grown, got)) return BodyRead::Failed;
    }
    ssize_t n = RecvInto(body_.data() + got, std::min(body_.cap(), want) - got);
    if (n == 0) return BodyRead::Eof;
    if (n < 0) return BodyRead::Failed;
    got += static_cast<size_t>(n);
  }
  out = std::string_view(body_.data(), want);
  return BodyRead::Ok;
}

ssize_t ConnIo::ReadInto(char* dst, size_t cap) {
  if (cap == 0) return 0;
  if (const size_t have = Buffered(); have > 0) {
    const size_t n = std::min(cap, have);
    std::memcpy(dst, Data(), n);
    in_off_ += n;
    return static_cast<ssize_t>(n);
  }
  return RecvInto(dst, cap);
}

bool ConnIo::SkipBody(uint64_t len) {
  const size_t have = static_cast<size_t>(std::min<uint64_t>(Buffered(), len));
  in_off_ += have;
  len -= have;
  char buf[16384];
  while (len > 0) {
    ssize_t n = RecvInto(buf, static_cast<size_t>(std::min<uint64_t>(len, sizeof buf)));
    if (n <= 0) return false;
    len -= static_cast<uint64_t>(n);
  }
  return true;
}

Error ConnIo::WriteV(struct iovec* iov, int n, bool more) {
  while (n > 0) {
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(n);
    ssize_t w = ::sendmsg(fd_.Get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::Sys("write", "", errno);
      if (Error e = WaitWritable()) return e;
      continue;
    }
    auto left = static_cast<size_t>(w);
    while (n > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --n;
    }
    if (n > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Error();
}

Error ConnIo::Write(std::string_view a, std::string_view b, bool more) {
  struct iovec iov[2];
  int n = 0;
  if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
  if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
  return WriteV(iov, n, more);
}

Error ConnIo::WaitWritable() {
  const int fd = fd_.Get();
  struct pollfd p{fd, POLLOUT, 0};
  // The socket is full. Progress is the peer taking bytes from it, which
  // may be too few to make it writable again within the stall bound: what
  // it holds unacknowledged shrinks then. Only no progress at all for the
  // whole bound ends the reply.
  int unacked = write_stall_ms_ > 0 ? Unacked(fd) : 0;
  Clock::time_point stall_at = DeadlineAfter(write_stall_ms_);
  for (;;) {
    int t = PollTimeout(std::min(write_deadline_, stall_at));
    int r = t == 0 ? 0 : ::poll(&p, 1, t);
    if (r > 0) return Error();
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("poll", "", errno);
    }
    const Clock::time_point now = Clock::now();
    if (now >= write_deadline_) return kTimeout;
    if (now < stall_at) continue;
    const int left = Unacked(fd);
    if (left < 0 || left >= unacked) return kStalled;
    unacked = left;
    stall_at = DeadlineAfter(write_stall_ms_);
  }
}

Error ConnIo::SendFile(int file, int64_t off, int64_t len) {
  while (len > 0) {
    if (write_deadline_ != kNoDeadline && Clock::now() >= write_deadline_) return kTimeout;
    off_t o = static_cast<off_t>(off);
    size_t chunk = static_cast<size_t>(std::min<int64_t>(len, kSendFileChunk));
    ssize_t w = ::sendfile(fd_.Get(), file, &o, chunk);
    if (w > 0) {
      off += w;
      len -= w;
      continue;
    }
    if (w == 0) return Error::New("unexpected EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      if (Error e = WaitWritable()) return e;
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ESPIPE) return CopyFile(file, off, len);
    return Error::Sys("sendfile", "", errno);
  }
  return Error();
}

Error ConnIo::CopyFile(int file, int64_t off, int64_t len) {
  char buf[64 * 1024];
  bool seekable = true;
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, sizeof buf));
    ssize_t r = seekable ? ::pread(file, buf, want, off) : ::read(file, buf, want);
    if (r < 0 && errno == ESPIPE && seekable) {
      // A pipe or socket: read on from where it stands.
      seekable = false;
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error::Sys("read", "", errno);
    if (r == 0) return Error::New("unexpected EOF");
    if (Error e = Write(std::string_view(buf, static_cast<size_t>(r)))) return e;
    off += r;
    len -= r;
  }
  return Error();
}

void ConnIo::CloseGently() {
  const int fd = fd_.Get();
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  auto until = Clock::now() + std::chrono::milliseconds(200);
  size_t drained = 0;
  while (drained < (1 << 20)) {
    struct pollfd p{fd, POLLIN, 0};
    int t = PollTimeout(until);
    if (t == 0 || ::poll(&p, 1, t) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace web
