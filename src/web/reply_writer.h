// ReplyWriter: the reply of one request on a connection: status, headers,
// the body's framing (length, chunked, until close, none) and the bytes of
// the status line, headers and body, gathered and handed to the ConnIo.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/web/conn_io.h"

namespace web {

// One per connection, reset for each request: its strings and vectors keep
// their capacity, so a reply in a kept-alive connection allocates little.
// Output is gathered into one buffer and sent when it grows or the reply
// ends, so a small reply is a single write. A reply is "broken" when a write
// failed or a handler cut it off; the connection then closes after it.
class ReplyWriter {
 public:
  explicit ReplyWriter(ConnIo& conn) : conn_(conn) {}
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  // Forgets the previous reply: status 200, no headers, nothing written.
  // `head`: the request is a HEAD (no body goes out); `http11`: HTTP/1.1 or
  // later (chunked framing possible); `keep_alive`: what the request asks.
  void Begin(bool head, bool http11, bool keep_alive) {
    head_ = head;
    http11_ = http11;
    status_ = 200;
    nh_ = 0;
    committed_ = false;
    framing_ = Framing::Undecided;
    remaining_ = 0;
    keep_alive_ = keep_alive;
    unread_body_closes_ = false;
    close_after_ = false;
    broken_ = false;
    out_.clear();
  }

  // Sets the status until the reply is committed; codes of 0 or less are
  // ignored.
  void Status(int code) {
    if (committed_ || code <= 0) return;
    status_ = code;
  }
  int StatusCode() const { return status_; }
  // Whether the status line and headers are final (they may not be sent
  // yet).
  bool Committed() const { return committed_; }
  void Commit() { committed_ = true; }
  // Marks the reply as cut off: the connection closes after it.
  void Break() { broken_ = true; }
  bool Broken() const { return broken_; }
  // Whether the connection can take another request after this reply.
  bool KeepAlive() const { return keep_alive_ && !broken_ && !close_after_; }
  // Whether the request's body is still unread and too long to be skipped
  // after the reply: a reply whose headers go out meanwhile closes the
  // connection (and says so).
  void SetUnreadBodyCloses(bool v) { unread_body_closes_ = v; }

  // Header changes; ignored once the reply is committed. Names compare
  // without case and are sent in their canonical spelling.
  void SetHeader(std::string_view name, std::string_view value);
  void AddHeader(std::string_view name, std::string_view value) {
    if (committed_) return;
    AppendHeader(name, value);
  }
  bool HasHeader(std::string_view name) const;
  void RemoveHeader(std::string_view name) {
    if (committed_) return;
    RemoveHeaderRaw(name);
  }

  // Body bytes, framed as the headers say (commits the headers first); for
  // a reply without a body they are dropped. Errors: the connection is
  // broken, more than the declared Content-Length, or the write's error.
  errors::Error WriteBody(std::string_view data);
  // `length` body bytes of the file `fd` from `offset`, by sendfile(2).
  // Errors as for WriteBody, and ConnIo::SendFile's.
  errors::Error WriteFileBody(int fd, int64_t offset, int64_t length);
  // Ends the reply after the chain has run: the headers if none went out,
  // the end of a chunked body, and whatever is still gathered.
  void Finish();

 private:
  enum class Framing { Undecided, None, Length, Chunked, UntilClose };

  errors::Error Fail(const errors::Error& e) {
    broken_ = true;
    return e;
  }
  errors::Error Append(std::string_view data);
  errors::Error Flush(bool more = false);
  // The status line and headers into out_; decides the framing.
  void SerializeHeader(bool at_finish);
  void RemoveHeaderRaw(std::string_view name);
  void AppendHeader(std::string_view name, std::string_view value);
  void EraseHeader(size_t i);

  ConnIo& conn_;
  bool head_ = false;
  bool http11_ = true;
  int status_ = 200;
  // Entries [0, nh_) of headers_ are the reply's; the rest are kept only
  // for their capacity.
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t nh_ = 0;
  bool committed_ = false;
  Framing framing_ = Framing::Undecided;
  int64_t remaining_ = 0;
  bool keep_alive_ = true;
  bool unread_body_closes_ = false;
  bool close_after_ = false;
  bool broken_ = false;
  std::string out_;
};

// A reply of the server itself to a request it cannot take ("400 Bad
// Request"), sent within a second, after which the connection closes:
// `status_and_text` is the status line's code and text, and the body unless
// `body` is given.
void WriteRefusal(ConnIo& conn, std::string_view status_and_text, std::string_view body = {});

}  // namespace web
