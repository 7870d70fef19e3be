// A small blocking HTTP/1.1 client for tests: one-shot requests, keep-alive
// connections, and raw socket access for malformed input.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport {

struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
  // 0 when no (complete) response arrived; see `error`.
  int status = 0;
  std::string reason;
  std::multimap<std::string, std::string, CaseLess> headers;
  std::string body;
  // The status line and headers exactly as received.
  std::string raw_head;
  // Whether the body was sent with chunked transfer coding.
  bool chunked = false;
  std::string error;

  bool ok() const { return status != 0; }
  // First value of a header, "" when absent.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const { return headers.count(name) != 0; }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

class Connection {
 public:
  explicit Connection(int port, const std::string& host = "127.0.0.1");
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Sends a request and reads its response on this connection. Adds Host
  // (unless given) and Content-Length for a body (unless a Content-Length
  // or Transfer-Encoding header is given).
  Response Request(const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = "", int timeout_ms = 10000);

  // Raw access.
  bool SendRaw(std::string_view data);
  // Reads one response (skipping 1xx interim replies unless keep_interim).
  Response ReadResponse(const std::string& method = "GET", int timeout_ms = 10000, bool keep_interim = false);
  // Everything until the peer closes or the time runs out.
  std::string ReadUntilClose(int timeout_ms);
  // Everything received until at least `n` bytes are in (or the peer
  // closed, or timeout_ms passed), buffered bytes first; the buffer is
  // emptied.
  std::string ReadAtLeast(size_t n, int timeout_ms);
  // A blocking receive or send on fd() gives up after timeout_ms, for a
  // test that reads the socket itself.
  void SetSocketTimeouts(int timeout_ms);
  // True when the peer closed (EOF or reset) within the time; data that
  // arrives first is dropped.
  bool WaitClosed(int timeout_ms);
  void Close();
  // Closes with a TCP reset instead of a normal close.
  void Reset();

 private:
  bool Fill(int timeout_ms);
  int fd_ = -1;
  std::string buf_;
};

// Parses the status line and headers at the front of `raw` into `*r`.
// Returns the offset of the body, or npos while the head is incomplete; a
// malformed status line leaves r->status 0 with the reason in r->error.
size_t ParseHead(const std::string& raw, Response* r);

// The bytes Connection::Request sends, for a caller that prepares requests
// before it times them and sends them with SendRaw.
std::string FormatRequest(const std::string& method, const std::string& target, const Headers& headers = {},
                          const std::string& body = "");

// One request on a fresh connection, closed afterwards.
Response Request(int port, const std::string& method, const std::string& target, const Headers& headers = {},
                 const std::string& body = "", int timeout_ms = 10000);

// A loopback port that was free a moment ago.
int FreePort();

// Percent-encodes all but letters, digits, "-_.~" and "/", for a query value.
std::string UrlEncode(const std::string& s);

}  // namespace testsupport
