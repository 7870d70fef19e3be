#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "src/base/equal_fold.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Clamped at 0 because poll takes a negative timeout as no limit; after the deadline, 0 still
// picks up data that is already there.
int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

// Where one name is a prefix of the other, the shorter sorts first; names equal but for case
// compare as equal, so header lookups ignore case.
bool CaseLess::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int x = std::tolower(static_cast<unsigned char>(a[i])), y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

std::string Response::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

// host has to be a numeric IPv4 address, as names are not resolved. If connecting fails, fd_ is -1
// and Connected() tells.
Connection::Connection(int port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() { Close(); }

void Connection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Connection::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset, so it has to be set
  // before Close.
  struct linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool Connection::SendRaw(std::string_view data) {
  while (!data.empty()) {
    if (fd_ < 0) return false;
    // Without MSG_NOSIGNAL, sending to a peer that has closed would raise SIGPIPE and end the test
    // process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Does one wait and one recv. A timeout, the end of the stream and an error all give false, so
// callers cannot tell them apart.
bool Connection::Fill(int timeout_ms) {
  if (fd_ < 0) return false;
  struct pollfd p{fd_, POLLIN, 0};
  int r = ::poll(&p, 1, timeout_ms);
  if (r <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(n));
  return true;
}

size_t ParseHead(const std::string& raw, Response* r) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return end;
  std::string head = raw.substr(0, end + 4);
  *r = Response();
  r->raw_head = head;
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() < 12 || status_line.compare(0, 5, "HTTP/") != 0) {
    r->error = "bad status line: " + status_line;
    return end + 4;
  }
  r->status = std::atoi(status_line.c_str() + 9);
  r->reason = status_line.size() > 13 ? status_line.substr(13) : "";
  size_t pos = line_end + 2;
  while (pos < head.size() - 2) {
    size_t e = head.find("\r\n", pos);
    std::string line = head.substr(pos, e - pos);
    pos = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    r->headers.emplace(line.substr(0, colon), Trim(line.substr(colon + 1)));
  }
  return end + 4;
}

Response Connection::ReadResponse(const std::string& method, int timeout_ms, bool keep_interim) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  Response r;
  for (;;) {
    while (buf_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill(Remaining(deadline))) {
        r.error = buf_.empty() ? "no response" : "incomplete head: " + buf_;
        return r;
      }
    }
    buf_.erase(0, ParseHead(buf_, &r));
    if (!r.error.empty()) return r;
    if (r.status >= 100 && r.status < 200 && !keep_interim) continue;
    break;
  }
  bool no_body = method == "HEAD" || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  if (no_body) return r;
  std::string te = r.Header("Transfer-Encoding");
  if (base::EqualFoldASCII(te, "chunked")) {
    r.chunked = true;
    for (;;) {
      size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(Remaining(deadline))) {
          r.error = "incomplete chunk size";
          r.status = 0;
          return r;
        }
      }
      size_t size = std::strtoul(buf_.substr(0, e).c_str(), nullptr, 16);
      buf_.erase(0, e + 2);
      if (size == 0) {
        // Trailers end with an empty line.
        for (;;) {
          while ((e = buf_.find("\r\n")) == std::string::npos) {
            if (!Fill(Remaining(deadline))) return r;
          }
          bool empty = e == 0;
          buf_.erase(0, e + 2);
          if (empty) return r;
        }
      }
      while (buf_.size() < size + 2) {
        if (!Fill(Remaining(deadline))) {
          r.error = "incomplete chunk";
          r.status = 0;
          return r;
        }
      }
      r.body.append(buf_, 0, size);
      buf_.erase(0, size + 2);
    }
  }
  std::string cl = r.Header("Content-Length");
  if (!cl.empty()) {
    size_t n = std::strtoull(cl.c_str(), nullptr, 10);
    while (buf_.size() < n) {
      if (!Fill(Remaining(deadline))) {
        r.error = "incomplete body: " + std::to_string(buf_.size()) + " of " + cl;
        r.body = buf_;
        buf_.clear();
        r.status = 0;
        return r;
      }
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    return r;
  }
  // Delimited by the end of the connection.
  while (Fill(Remaining(deadline))) {
  }
  r.body = buf_;
  buf_.clear();
  return r;
}

std::string FormatRequest(const std::string& method, const std::string& target, const Headers& headers,
                          const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false, has_len = false;
  for (const auto& [k, v] : headers) {
    if (base::EqualFoldASCII(k, "Host")) has_host = true;
    if (base::EqualFoldASCII(k, "Content-Length") || base::EqualFoldASCII(k, "Transfer-Encoding")) has_len = true;
  }
  if (!has_host) req += "Host: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!has_len && (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")) {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return req;
}

Response Connection::Request(const std::string& method, const std::string& target, const Headers& headers,
                             const std::string& body, int timeout_ms) {
  if (!SendRaw(FormatRequest(method, target, headers, body))) {
    Response r;
    r.error = "send failed";
    return r;
  }
  return ReadResponse(method, timeout_ms);
}

std::string Connection::ReadUntilClose(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Fill(Remaining(deadline))) {
  }
  std::string out = std::move(buf_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buf_.clear();
  return out;
}

std::string Connection::ReadAtLeast(size_t n, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (buf_.size() < n && Fill(Remaining(deadline))) {
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

void Connection::SetSocketTimeouts(int timeout_ms) {
  if (fd_ < 0) return;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Reads past buf_, so bytes dropped here are not seen by a later ReadResponse. The socket stays
// open on this side.
bool Connection::WaitClosed(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (fd_ < 0) return true;
    struct pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, Remaining(deadline));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return true;
  }
}

Response Request(int port, const std::string& method, const std::string& target, const Headers& headers,
                 const std::string& body, int timeout_ms) {
  Connection c(port);
  if (!c.Connected()) {
    Response r;
    r.error = "connect failed";
    return r;
  }
  return c.Request(method, target, headers, body, timeout_ms);
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port 0 lets the system choose; getsockname then tells which port it was.
  a.sin_port = 0;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string UrlEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is unsigned, so both indexes stay within 0 to 15: byte 0xC3 becomes %C3 and a space %20.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace testsupport
