#include "src/web/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/base/equal_fold.h"
#include "src/base/header_key.h"
#include "src/web/context_base.h"
#include "src/web/line_writer.h"
#include "src/web/util.h"

namespace web {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

Clock::time_point DeadlineAfter(int64_t ms) {
  return ms > 0 ? Clock::now() + std::chrono::milliseconds(ms) : kNoDeadline;
}

Clock::time_point After(Clock::time_point from, int64_t ms) {
  return ms > 0 ? from + std::chrono::milliseconds(ms) : kNoDeadline;
}

// Milliseconds left for poll(2): -1 without a deadline, 0 when passed.
int PollTimeout(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

const Error kTimeout = Error::New("i/o timeout");

const char* ReasonPhrase(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
  }
  return nullptr;
}

// Date header text, made once a second per thread.
const std::string& DateNow() {
  thread_local int64_t sec = -1;
  thread_local std::string text;
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  if (now != sec) {
    sec = now;
    text = HTTPDate(now);
  }
  return text;
}

// The bytes of a request body of known length that did not come in one
// receive with its head. It grows without zero-filling, receives go
// straight into its free tail, and a large body is copied nowhere.
class BodyBuf {
 public:
  BodyBuf() = default;
  BodyBuf(const BodyBuf&) = delete;
  BodyBuf& operator=(const BodyBuf&) = delete;
  BodyBuf(BodyBuf&& o) noexcept : data_(o.data_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.cap_ = 0;
  }
  BodyBuf& operator=(BodyBuf&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.cap_ = 0;
    }
    return *this;
  }
  ~BodyBuf() { std::free(data_); }

  char* data() const { return data_; }
  size_t cap() const { return cap_; }

  // Room for at least n bytes, keeping the first `keep`; false when memory
  // is short (the buffer is then as it was).
  bool Reserve(size_t n, size_t keep) {
    if (n <= cap_) return true;
    void* p;
    if (keep == 0) {
      // Nothing to keep: a fresh block spares realloc's copy.
      p = std::malloc(n);
      if (p == nullptr) return false;
      std::free(data_);
    } else {
      p = std::realloc(data_, n);
      if (p == nullptr) return false;
    }
    data_ = static_cast<char*>(p);
    cap_ = n;
    return true;
  }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
};

// The most a body's declared length reserves before its bytes arrive: a
// client cannot make the server hold much more than it has sent.
constexpr size_t kBodyUpfront = 64u << 20;

// Body buffers wait between requests here, not in their connections, so
// that idle kept-alive connections hold none: fresh memory of megabytes
// costs a page fault per 4 KiB each time, more than taking its bytes in.
// At most kKeep are kept, none beyond kKeepBytes.
class BodyPool {
 public:
  static BodyPool& Get() {
    static auto* pool = new BodyPool();  // never destroyed: used until exit
    return *pool;
  }
  // The kept buffer nearest in size to `want` among those big enough, else
  // the biggest (which then grows); an empty one when none is kept.
  BodyBuf Take(size_t want) {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return BodyBuf();
    size_t pick = 0;
    for (size_t i = 1; i < free_.size(); ++i) {
      const size_t a = free_[i].cap(), b = free_[pick].cap();
      if (b < want ? a > b : (a >= want && a < b)) pick = i;
    }
    BodyBuf out = std::move(free_[pick]);
    free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(pick));
    return out;
  }
  void Give(BodyBuf&& b) {
    if (b.cap() == 0 || b.cap() > kKeepBytes) {
      b.Release();
      return;
    }
    std::lock_guard<std::mutex> g(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
    else b.Release();
  }

 private:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepBytes = 16u << 20;
  std::mutex mu_;
  std::vector<BodyBuf> free_;
};

// One accepted connection: buffered input, raw output with deadlines.
struct Conn {
  int fd = -1;
  std::string peer_ip;
  // Input bytes [in_off, in_len) of `in` are not parsed yet.
  std::unique_ptr<char[]> in;
  size_t in_cap = 0, in_len = 0, in_off = 0;
  BodyBuf body;
  Clock::time_point read_deadline = kNoDeadline;
  Clock::time_point write_deadline = kNoDeadline;

  size_t Buffered() const { return in_len - in_off; }
  const char* Data() const { return in.get() + in_off; }

  // Reads what is available; 0 at end of input, -1 on error or timeout.
  // `idle` is the wait between requests: one blocking receive, bounded by
  // the socket's receive timeout (the read timeout, set once per
  // connection). Every other read polls against the read deadline.
  ssize_t ReadSome(bool idle = false) {
    if (in_off > 0) {
      std::memmove(in.get(), in.get() + in_off, in_len - in_off);
      in_len -= in_off;
      in_off = 0;
    }
    if (in_cap - in_len < 8192) {
      size_t cap = std::max<size_t>(16384, in_cap * 2);
      std::unique_ptr<char[]> bigger(new char[cap]);
      if (in_len > 0) std::memcpy(bigger.get(), in.get(), in_len);
      in = std::move(bigger);
      in_cap = cap;
    }
    if (idle) {
      for (;;) {
        ssize_t n = ::recv(fd, in.get() + in_len, in_cap - in_len, 0);
        if (n >= 0) {
          in_len += static_cast<size_t>(n);
          return n;
        }
        if (errno != EINTR) return -1;
      }
    }
    ssize_t n = RecvInto(in.get() + in_len, in_cap - in_len);
    if (n > 0) in_len += static_cast<size_t>(n);
    return n;
  }

  // Receives up to `cap` bytes into `dst` before the read deadline; 0 at
  // end of input, -1 on error or timeout.
  ssize_t RecvInto(char* dst, size_t cap) {
    for (;;) {
      ssize_t n = ::recv(fd, dst, cap, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      struct pollfd p{fd, POLLIN, 0};
      int t = PollTimeout(read_deadline);
      if (t == 0) return -1;
      int r = ::poll(&p, 1, t);
      if (r == 0) return -1;
      if (r < 0 && errno != EINTR) return -1;
    }
  }

  enum class BodyRead { Ok, Eof, Failed };

  // Takes a body of exactly `len` bytes (len > 0) into `out`: what is
  // buffered first, then receives of at most what is still missing, so the
  // bytes after the body stay in the socket for the next request. A body
  // that came whole with its head is viewed where it lies in the input
  // buffer, which stays untouched until the next request is read.
  BodyRead ReadBody(uint64_t len, std::string_view& out) {
    const size_t have = Buffered();
    if (have >= len) {
      out = std::string_view(Data(), static_cast<size_t>(len));
      in_off += static_cast<size_t>(len);
      return BodyRead::Ok;
    }
    if (len > SIZE_MAX / 2) return BodyRead::Failed;
    const auto want = static_cast<size_t>(len);
    if (body.cap() == 0) body = BodyPool::Get().Take(want);
    if (!body.Reserve(std::min(want, std::max(kBodyUpfront, have)), 0)) return BodyRead::Failed;
    std::memcpy(body.data(), Data(), have);
    in_off += have;
    size_t got = have;
    while (got < want) {
      if (body.cap() == got) {
        // Grown as the bytes come, never past the declared length.
        size_t grown = got <= want / 2 ? got * 2 : want;
        if (!body.Reserve(grown, got)) return BodyRead::Failed;
      }
      ssize_t n = RecvInto(body.data() + got, std::min(body.cap(), want) - got);
      if (n == 0) return BodyRead::Eof;
      if (n < 0) return BodyRead::Failed;
      got += static_cast<size_t>(n);
    }
    out = std::string_view(body.data(), want);
    return BodyRead::Ok;
  }

  // Writes every byte of the vectors before the write deadline.
  // `more`: further bytes follow at once (a file body), so the kernel may
  // hold a partial segment back and send the headers with the first bytes
  // of the body.
  Error WriteV(struct iovec* iov, int n, bool more = false) {
    while (n > 0) {
      struct msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = static_cast<size_t>(n);
      ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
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

  Error Write(std::string_view a, std::string_view b = {}, bool more = false) {
    struct iovec iov[2];
    int n = 0;
    if (!a.empty()) iov[n++] = {const_cast<char*>(a.data()), a.size()};
    if (!b.empty()) iov[n++] = {const_cast<char*>(b.data()), b.size()};
    return WriteV(iov, n, more);
  }

  Error WaitWritable() {
    struct pollfd p{fd, POLLOUT, 0};
    for (;;) {
      int t = PollTimeout(write_deadline);
      if (t == 0) return kTimeout;
      int r = ::poll(&p, 1, t);
      if (r > 0) return Error();
      if (r == 0) return kTimeout;
      if (errno != EINTR) return Error::Sys("poll", "", errno);
    }
  }

  // sendfile(2), falling back to pread and write where the file does not
  // support it. At most kSendFileChunk per call: on a blocking socket one
  // call runs for as long as the client keeps taking bytes, however slowly,
  // and the write deadline is only checked between calls.
  static constexpr int64_t kSendFileChunk = 4 << 20;
  Error SendFile(int file, int64_t off, int64_t len) {
    while (len > 0) {
      if (write_deadline != kNoDeadline && Clock::now() >= write_deadline) return kTimeout;
      off_t o = static_cast<off_t>(off);
      size_t chunk = static_cast<size_t>(std::min<int64_t>(len, kSendFileChunk));
      ssize_t w = ::sendfile(fd, file, &o, chunk);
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

  Error CopyFile(int file, int64_t off, int64_t len) {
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

  // Sends a last word and closes gently, so that the peer can read it
  // before the socket is gone.
  void CloseGently() {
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
};

// A connection's scratch memory for the parsed request line and header
// fields: allocations bump through one block and the block is reused for
// the next request, so the fields of a request cost no heap calls. What
// does not fit goes to the heap.
class FieldArena {
 public:
  void* Allocate(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + n <= sizeof block_) {
      used_ = at + n;
      return block_ + at;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    auto* c = static_cast<unsigned char*>(p);
    if (c >= block_ && c < block_ + sizeof block_) return;  // freed with the block
    ::operator delete(p);
  }
  // Only when nothing allocated from the block is alive any more.
  void Reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) unsigned char block_[4096];
  size_t used_ = 0;
};

template <class T>
struct ArenaAllocator {
  using value_type = T;
  FieldArena* arena;
  explicit ArenaAllocator(FieldArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) noexcept { arena->Deallocate(p); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept { return arena == o.arena; }
  template <class U>
  bool operator!=(const ArenaAllocator<U>& o) const noexcept { return arena != o.arena; }
};

using Request = http::request<http::string_body, http::basic_fields<ArenaAllocator<char>>>;
using RequestParser = http::request_parser<http::string_body, ArenaAllocator<char>>;

enum class Framing { Undecided, None, Length, Chunked, UntilClose };

// One per connection, reset for each request: its strings and vectors keep
// their capacity, so a request in a kept-alive connection allocates little.
class ConnContext final : public ContextBase {
 public:
  explicit ConnContext(Conn& conn) : conn_(conn) {}

  // Forgets the previous request and takes `req` as the current one.
  void Begin(Request& req) {
    ResetBase();
    req_ = &req;
    body_ = {};
    has_query_ = false;
    raw_query_.clear();
    status_ = 200;
    nh_ = 0;
    committed_ = false;
    framing_ = Framing::Undecided;
    remaining_ = 0;
    keep_alive_ = true;
    close_after_ = false;
    broken_ = false;
    out_.clear();
  }

  // Splits the request target; false when it cannot be a URL.
  bool ParseTarget() {
    std::string_view t(req_->target().data(), req_->target().size());
    auto m = req_->method_string();
    method_.assign(m.data(), m.size());
    target_.assign(t.data(), t.size());
    std::string_view rest = t;
    if (t == "*") {
      raw_path_ = "*";
      path_ = "*";
      return true;
    }
    if (t.empty()) return false;
    if (t[0] != '/') {
      size_t scheme = t.find("://");
      if (scheme == std::string_view::npos || scheme == 0) return false;
      rest = t.substr(scheme + 3);
      size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    size_t q = rest.find('?');
    std::string_view raw = rest.substr(0, q);
    raw_path_.assign(raw.data(), raw.size());
    if (q != std::string_view::npos) {
      has_query_ = true;
      std::string_view query = rest.substr(q + 1);
      raw_query_.assign(query.data(), query.size());
    }
    if (raw.find('%') == std::string_view::npos) {
      path_.assign(raw.data(), raw.size());
      return true;
    }
    auto dec = PathUnescape(raw_path_);
    if (!dec) return false;
    path_ = std::move(*dec);
    return true;
  }

  void SetPeer(const std::string& ip) { peer_ = &ip; }
  bool Committed() const { return committed_; }
  void SetKeepAlive(bool k) { keep_alive_ = k; }
  bool KeepAlive() const { return keep_alive_ && !broken_ && !close_after_; }
  bool Broken() const { return broken_; }

  // ---- request ----
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& RawPath() const override { return raw_path_; }
  const std::string& RawQuery() const override { return raw_query_; }
  std::string RequestURI() const override {
    if (!target_.empty() && target_[0] != '/') return target_;
    return has_query_ ? raw_path_ + "?" + raw_query_ : raw_path_;
  }
  std::string_view RequestURIView(std::string& scratch) const override {
    if (!target_.empty() && target_[0] != '/') return target_;
    if (!has_query_) return raw_path_;
    scratch = RequestURI();
    return scratch;
  }
  std::string GetHeader(std::string_view name) const override {
    std::string_view v = HeaderView(name);
    return std::string(v);
  }
  std::string_view HeaderView(std::string_view name) const override {
    auto it = req_->find(boost::beast::string_view(name.data(), name.size()));
    if (it == req_->end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  }
  bool HasHeader(std::string_view name) const override {
    return req_->find(boost::beast::string_view(name.data(), name.size())) != req_->end();
  }
  // The body of known length as the connection took it; a chunked one as
  // the parser put it together.
  void SetBody(std::string_view b) { body_ = b; }
  std::string_view Body() const override { return body_.data() != nullptr ? body_ : std::string_view(req_->body()); }
  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    std::vector<std::string_view> out;
    auto range = req_->equal_range(boost::beast::string_view(name.data(), name.size()));
    for (auto it = range.first; it != range.second; ++it) {
      out.emplace_back(it->value().data(), it->value().size());
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> RequestHeaders() const override {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& f : *req_) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
    return out;
  }
  std::string PeerIP() const override { return *peer_; }
  void AppendPeerIP(std::string& out) const override { out.append(*peer_); }

  // ---- reply ----
  void Status(int code) override {
    if (committed_ || code <= 0) return;
    status_ = code;
  }
  int StatusCode() const override { return status_; }
  bool Written() const override { return committed_; }

  void SetHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    // Names compare without case, so the canonical spelling is only made
    // for a new entry.
    bool done = false;
    for (size_t i = 0; i < nh_;) {
      if (base::EqualFoldASCII(headers_[i].first, name)) {
        if (!done) {
          headers_[i].second.assign(value.data(), value.size());
          done = true;
          ++i;
        } else {
          EraseHeader(i);
        }
      } else {
        ++i;
      }
    }
    if (!done) AppendHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (committed_) return;
    AppendHeader(name, value);
  }
  bool HasReplyHeader(std::string_view name) const override {
    for (size_t i = 0; i < nh_; ++i) {
      if (base::EqualFoldASCII(headers_[i].first, name)) return true;
    }
    return false;
  }
  void RemoveReplyHeader(std::string_view name) override {
    if (committed_) return;
    RemoveHeaderRaw(name);
  }
  void BreakReply() override { broken_ = true; }

  void WriteHeaderNow() override { committed_ = true; }

  Error WriteBody(std::string_view data) override {
    WriteHeaderNow();
    if (broken_) return Error::New("http: connection has been hijacked or broken");
    if (framing_ == Framing::Undecided) SerializeHeader(false);
    if (framing_ == Framing::None) return Error();
    if (framing_ == Framing::Length) {
      if (static_cast<int64_t>(data.size()) > remaining_) {
        broken_ = true;
        return Error::New("http: wrote more than the declared Content-Length");
      }
      remaining_ -= static_cast<int64_t>(data.size());
    }
    if (framing_ == Framing::Chunked) {
      if (data.empty()) return Error();
      char head[24];
      int n = std::snprintf(head, sizeof head, "%zx\r\n", data.size());
      Append(std::string_view(head, static_cast<size_t>(n)));
      Error e = Append(data);
      if (!e) e = Append("\r\n");
      return e;
    }
    return Append(data);
  }

  Error WriteFileBody(int fd, int64_t offset, int64_t length) override {
    WriteHeaderNow();
    if (broken_) return Error::New("http: connection has been hijacked or broken");
    if (framing_ == Framing::Undecided) SerializeHeader(false);
    if (framing_ == Framing::None || length <= 0) return Error();
    if (framing_ == Framing::Length) {
      if (length > remaining_) {
        broken_ = true;
        return Error::New("http: wrote more than the declared Content-Length");
      }
      remaining_ -= length;
    }
    if (framing_ == Framing::Chunked) {
      char head[24];
      int n = std::snprintf(head, sizeof head, "%llx\r\n", static_cast<unsigned long long>(length));
      if (Error e = Append(std::string_view(head, static_cast<size_t>(n)))) return Fail(e);
    }
    if (Error e = Flush(true)) return Fail(e);
    if (Error e = conn_.SendFile(fd, offset, length)) return Fail(e);
    if (framing_ == Framing::Chunked) return Append("\r\n");
    return Error();
  }

  // Ends the reply after the chain has run; false when the connection must
  // close.
  void Finish() {
    if (broken_) {
      Flush();
      return;
    }
    WriteHeaderNow();
    if (framing_ == Framing::Undecided) SerializeHeader(true);
    if (framing_ == Framing::Chunked) Append("0\r\n\r\n");
    if (framing_ == Framing::Length && remaining_ > 0) {
      // Fewer bytes than announced: only closing tells the client.
      broken_ = true;
    }
    Flush();
  }

 private:
  Error Fail(const Error& e) {
    broken_ = true;
    return e;
  }

  // Output is gathered into one buffer and sent when it grows or the reply
  // ends, so a small reply is a single write.
  Error Append(std::string_view data) {
    if (broken_) return Error::New("http: connection broken");
    constexpr size_t kMax = 64 * 1024;
    if (out_.size() + data.size() <= kMax) {
      out_.append(data);
      return Error();
    }
    Error e = conn_.Write(out_, data);
    out_.clear();
    if (e) broken_ = true;
    return e;
  }

  Error Flush(bool more = false) {
    if (out_.empty()) return Error();
    Error e = conn_.Write(out_, {}, more);
    out_.clear();
    if (e) broken_ = true;
    return e;
  }

  void SerializeHeader(bool at_finish) {
    bool body_allowed = BodyAllowed(status_);
    bool head = method_ == "HEAD";
    if ((status_ >= 100 && status_ <= 199) || status_ == 204) {
      RemoveHeaderRaw("Content-Length");
      RemoveHeaderRaw("Transfer-Encoding");
    }
    const std::pair<std::string, std::string>* cl = nullptr;
    for (size_t i = 0; i < nh_; ++i) {
      const auto& h = headers_[i];
      if (base::EqualFoldASCII(h.first, "Content-Length")) cl = &h;
      if (base::EqualFoldASCII(h.first, "Connection") &&
          base::EqualFoldASCII(h.second, "close")) {
        close_after_ = true;
      }
    }
    bool http11 = req_->version() >= 11;
    std::string_view extra;
    if (!body_allowed || head) {
      framing_ = Framing::None;
      if (head && cl == nullptr && at_finish && body_allowed) extra = "Content-Length: 0\r\n";
    } else if (cl != nullptr) {
      framing_ = Framing::Length;
      int64_t n = 0;
      auto r = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), n);
      remaining_ = r.ec == std::errc() ? n : 0;
    } else if (at_finish) {
      framing_ = Framing::Length;
      remaining_ = 0;
      extra = "Content-Length: 0\r\n";
    } else if (http11) {
      framing_ = Framing::Chunked;
      extra = "Transfer-Encoding: chunked\r\n";
    } else {
      framing_ = Framing::UntilClose;
      close_after_ = true;
    }
    bool keep = keep_alive_ && !close_after_;
    std::string& h = out_;
    h.append("HTTP/1.1 ");
    // The code as three digits (a code is 100 to 999 or odd; %03d in general).
    char code[16];
    if (status_ >= 100 && status_ <= 999) {
      code[0] = static_cast<char>('0' + status_ / 100);
      code[1] = static_cast<char>('0' + status_ / 10 % 10);
      code[2] = static_cast<char>('0' + status_ % 10);
      code[3] = ' ';
      h.append(code, 4);
    } else {
      int n = std::snprintf(code, sizeof code, "%03d ", status_);
      h.append(code, static_cast<size_t>(n));
    }
    const char* reason = ReasonPhrase(status_);
    if (reason != nullptr) {
      h.append(reason);
    } else {
      h.append("status code ");
      h.append(std::to_string(status_));
    }
    h.append("\r\n");
    bool has_date = false;
    for (size_t i = 0; i < nh_; ++i) {
      const auto& [k, v] = headers_[i];
      if (k == "Date") has_date = true;
      h.append(k);
      h.append(": ");
      // Line breaks in a value would start a header of their own.
      size_t at = h.size();
      h.append(v);
      for (size_t j = at; j < h.size(); ++j) {
        if (h[j] == '\r' || h[j] == '\n') h[j] = ' ';
      }
      h.append("\r\n");
    }
    if (!has_date) {
      h.append("Date: ");
      h.append(DateNow());
      h.append("\r\n");
    }
    h.append(extra);
    if (!keep && !close_after_) {
      h.append("Connection: close\r\n");
    } else if (framing_ == Framing::UntilClose) {
      h.append("Connection: close\r\n");
    } else if (keep && !http11) {
      h.append("Connection: keep-alive\r\n");
    }
    if (!keep) close_after_ = true;
    h.append("\r\n");
  }

  void RemoveHeaderRaw(std::string_view name) {
    for (size_t i = 0; i < nh_;) {
      if (base::EqualFoldASCII(headers_[i].first, name)) {
        EraseHeader(i);
      } else {
        ++i;
      }
    }
  }

  // Entries [0, nh_) of headers_ are the reply's; the rest are kept only
  // for their capacity.
  void AppendHeader(std::string_view name, std::string_view value) {
    if (nh_ == headers_.size()) headers_.emplace_back();
    auto& h = headers_[nh_++];
    base::CanonicalHeaderKeyInto(h.first, name);
    h.second.assign(value.data(), value.size());
  }
  // Removes entry i, keeping the order of the others.
  void EraseHeader(size_t i) {
    std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
                headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                headers_.begin() + static_cast<std::ptrdiff_t>(nh_));
    --nh_;
  }

  Conn& conn_;
  Request* req_ = nullptr;
  std::string_view body_;
  const std::string* peer_ = nullptr;
  std::string method_, target_, path_, raw_path_, raw_query_;
  bool has_query_ = false;
  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t nh_ = 0;
  bool committed_ = false;
  Framing framing_ = Framing::Undecided;
  int64_t remaining_ = 0;
  bool keep_alive_ = true;
  bool close_after_ = false;
  bool broken_ = false;
  std::string out_;
};

std::string PeerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a->sin6_addr) + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  ServerConfig cfg;
  std::shared_ptr<const Engine> engine;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> closed{false};
  std::atomic<int64_t> active{0};

  void ServeConn(int fd, std::string peer);
  // A reply of the server itself to a request it cannot take.
  static void Refuse(Conn& c, std::string_view status_and_text, std::string_view body = {}) {
    std::string msg = "HTTP/1.1 ";
    msg.append(status_and_text);
    msg.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    msg.append(body.empty() ? status_and_text : body);
    c.write_deadline = DeadlineAfter(1000);
    c.Write(msg);
  }
};

void HttpServer::Impl::ServeConn(int fd, std::string peer) {
  Conn conn;
  conn.fd = fd;
  conn.peer_ip = std::move(peer);
  // The socket blocks, so the wait for a request is a single receive; its
  // timeout is the read timeout. Writes never block for long: sendfile(2),
  // which takes no flags, gives up after a short stall, and the write
  // deadline is checked between its calls of a few MiB each.
  if (cfg.read_timeout_ms > 0) {
    struct timeval tv{static_cast<time_t>(cfg.read_timeout_ms / 1000),
                      static_cast<suseconds_t>((cfg.read_timeout_ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  struct timeval stall{0, 100 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  const uint64_t header_limit = static_cast<uint64_t>(HeaderLimit(cfg.max_header_bytes));
  auto arena = std::make_unique<FieldArena>();
  ConnContext ctx(conn);
  ctx.SetPeer(conn.peer_ip);
  bool first = true;
  for (;;) {
    // The read deadline bounds the wait for the next request and, from its
    // first byte on, the request through the end of its body.
    // One clock reading serves both deadlines when the request line and
    // headers come in the first receive, as they nearly always do.
    // (The wait itself is bounded by the socket's receive timeout; only the
    // first request's deadline counts from before it, from the accept.)
    const bool timed = cfg.read_timeout_ms > 0 || cfg.write_timeout_ms > 0;
    Clock::time_point got_at;
    const bool wait = conn.Buffered() == 0;
    if (timed && (first || !wait)) {
      got_at = Clock::now();
      conn.read_deadline = After(got_at, cfg.read_timeout_ms);
    }
    if (wait) {
      ssize_t n = conn.ReadSome(true);
      if (n <= 0) break;
      if (timed) got_at = Clock::now();
      if (!first) conn.read_deadline = After(got_at, cfg.read_timeout_ms);
    }
    first = false;
    bool read_more = false;

    // The previous request's parser is gone, and with it every field
    // allocated from the arena.
    arena->Reset();
    std::optional<RequestParser> parser;
    parser.emplace(std::piecewise_construct, std::make_tuple(),
                   std::make_tuple(ArenaAllocator<char>(arena.get())));
    parser->header_limit(static_cast<std::uint32_t>(std::min<uint64_t>(header_limit, UINT32_MAX)));
    parser->body_limit(boost::none);
    // The head alone: a body of known length is taken by the connection
    // itself (ReadBody), a chunked one by the parser, eagerly.
    parser->eager(false);
    bool header_done = false, failed = false, eof = false, by_length = false;
    boost::beast::error_code ec;
    while (!parser->is_done()) {
      if (conn.Buffered() > 0) {
        size_t used = parser->put(boost::asio::buffer(conn.Data(), conn.Buffered()), ec);
        conn.in_off += used;
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          failed = true;
          break;
        }
        if (!header_done && parser->is_header_done()) {
          header_done = true;
          conn.write_deadline =
              read_more ? DeadlineAfter(cfg.write_timeout_ms) : After(got_at, cfg.write_timeout_ms);
          auto& req = parser->get();
          // A body framed by anything but chunked cannot be delimited; taking
          // it for no body would read its bytes as the next request.
          if (req.find(http::field::transfer_encoding) != req.end() && !parser->chunked()) {
            Refuse(conn, "501 Not Implemented", "Unsupported transfer encoding");
            conn.CloseGently();
            failed = true;
            ec = {};
            break;
          }
          auto expect = req.find(http::field::expect);
          if (expect != req.end()) {
            bool has_body = parser->chunked() || (parser->content_length() && *parser->content_length() > 0);
            if (!base::EqualFoldASCII(std::string_view(expect->value().data(), expect->value().size()),
                                      "100-continue")) {
              Refuse(conn, "417 Expectation Failed");
              conn.CloseGently();
              failed = true;
              ec = {};
              break;
            }
            if (has_body && req.version() >= 11 && !parser->is_done()) {
              if (conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
                failed = true;
                break;
              }
            }
          }
          if (!parser->is_done() && !parser->chunked() && parser->content_length()) {
            by_length = true;
            break;
          }
          parser->eager(true);
        }
        if (parser->is_done()) break;
        if (used > 0 && conn.Buffered() > 0) continue;
      }
      ssize_t n = conn.ReadSome();
      read_more = true;
      if (n == 0) {
        eof = true;
        break;
      }
      if (n < 0) {
        failed = true;
        break;
      }
    }
    std::string_view body;
    if (by_length) {
      switch (conn.ReadBody(*parser->content_length(), body)) {
        case Conn::BodyRead::Ok: break;
        case Conn::BodyRead::Eof: eof = true; break;
        case Conn::BodyRead::Failed: failed = true; break;
      }
    }
    if (eof && (by_length || !parser->is_done())) {
      // A request cut off by the client's end: nothing to answer.
      break;
    }
    if (failed) {
      // Refusals made while parsing have been sent already (ec is clear).
      if (ec == http::error::header_limit) {
        Refuse(conn, "431 Request Header Fields Too Large");
        conn.CloseGently();
      } else if (ec) {
        Refuse(conn, "400 Bad Request");
        conn.CloseGently();
      }
      break;
    }

    auto& req = parser->get();
    unsigned version = req.version();
    if (version < 10 || version >= 20) {
      Refuse(conn, "505 HTTP Version Not Supported: unsupported protocol version");
      conn.CloseGently();
      break;
    }
    if (version >= 11) {
      auto hosts = req.count(http::field::host);
      if (hosts == 0) {
        Refuse(conn, "400 Bad Request: missing required Host header");
        conn.CloseGently();
        break;
      }
      if (hosts > 1) {
        Refuse(conn, "400 Bad Request: too many Host headers");
        conn.CloseGently();
        break;
      }
    }
    ctx.Begin(req);
    ctx.SetBody(body);
    if (!ctx.ParseTarget()) {
      Refuse(conn, "400 Bad Request");
      conn.CloseGently();
      break;
    }
    ctx.SetKeepAlive(req.keep_alive());
    try {
      engine->Serve(ctx);
    } catch (...) {
      // A fault outside any panic guard: the connection cannot go on.
      ctx.BreakReply();
    }
    ctx.Finish();
    if (conn.body.cap() > 0) BodyPool::Get().Give(std::move(conn.body));
    if (!ctx.KeepAlive()) {
      if (!ctx.Broken()) conn.CloseGently();
      break;
    }
  }
  ::close(fd);
}

HttpServer::HttpServer(ServerConfig cfg, std::shared_ptr<const Engine> engine)
    : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->engine = std::move(engine);
}

HttpServer::~HttpServer() {
  Close();
  if (impl_->listen_fd >= 0) ::close(impl_->listen_fd);
}

Error HttpServer::Listen() {
  // A peer that goes away must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string& addr = impl_->cfg.addr;
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = -1;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Error::New("listen tcp " + addr + ": address " + port_text + ": invalid port");
  }
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Error::New("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(gai));
  // Every interface: one dual-stack socket where the system has IPv6.
  std::vector<struct addrinfo*> order;
  for (auto* a = res; a != nullptr; a = a->ai_next) order.push_back(a);
  if (host.empty()) {
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->ai_family == AF_INET6 && b->ai_family != AF_INET6; });
  }
  Error last = Error::New("listen tcp " + addr + ": no address");
  int fd = -1;
  for (auto* a : order) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last = Error::Sys("listen tcp " + addr + ": socket", "", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, a->ai_addr, a->ai_addrlen) != 0) {
      last = Error::Sys("listen tcp " + addr + ": bind", "", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Error::Sys("listen tcp " + addr + ": listen", "", errno);
      ::close(fd);
      fd = -1;
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last;
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  impl_->port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                        : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  impl_->listen_fd = fd;
  return Error();
}

int HttpServer::Port() const { return impl_->port; }

int64_t HttpServer::ActiveConnections() const { return impl_->active.load(); }

namespace {
struct ConnStart {
  std::shared_ptr<HttpServer::Impl> impl;
  int fd;
  std::string peer;
};
}  // namespace

Error HttpServer::Serve() {
  auto impl = impl_;
  if (impl->listen_fd < 0) return Error::New("http: server is not listening");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The JSON reader recurses once per nesting level of a request body, up
  // to its limit of 10000 levels: close to 1 MiB of stack in an optimised
  // build and several times that in a sanitizer or debug build. Only the
  // pages a thread touches cost memory, so the reservation is the system's
  // usual 8 MiB.
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  int backoff_ms = 0;
  for (;;) {
    struct sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(impl->listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (impl->closed.load()) break;
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and try again.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      pthread_attr_destroy(&attr);
      // The caller may end the process at once: the log lines first.
      FlushAllLines();
      return Error::Sys("accept tcp", "", e);
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* start = new ConnStart{impl, fd, PeerAddress(ss)};
    impl->active.fetch_add(1);
    pthread_t th;
    int rc = pthread_create(
        &th, &attr,
        [](void* arg) -> void* {
          std::unique_ptr<ConnStart> s(static_cast<ConnStart*>(arg));
          s->impl->ServeConn(s->fd, std::move(s->peer));
          s->impl->active.fetch_sub(1);
          return nullptr;
        },
        start);
    if (rc != 0) {
      impl->active.fetch_sub(1);
      ::close(fd);
      delete start;
    }
  }
  pthread_attr_destroy(&attr);
  return Error();
}

Error HttpServer::ListenAndServe() {
  if (Error e = Listen()) return e;
  return Serve();
}

void HttpServer::Close() {
  if (impl_->closed.exchange(true)) return;
  if (impl_->listen_fd >= 0) ::shutdown(impl_->listen_fd, SHUT_RDWR);
}

}  // namespace web
