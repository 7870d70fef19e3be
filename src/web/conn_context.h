// ConnContext: the Context of a request on one of the HTTP server's
// connections: the parsed request (in the connection's field arena) on one
// side, the connection's ReplyWriter on the other.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/web/conn_io.h"
#include "src/web/context_base.h"
#include "src/web/field_arena.h"
#include "src/web/reply_writer.h"

namespace web {

// One per connection, reset for each request: its strings and vectors keep
// their capacity, so a request in a kept-alive connection allocates little.
// The request it was started with must live until the next Start.
//
// The body is read from the connection when a handler first asks for it
// (ReadBody, Body), within the route's limit: access control and the other
// middleware decide before a byte of it is read, and a refused request's
// body is never kept. After the reply, an unread body is skipped when it is
// short, or else the reply has closed the connection.
class ConnContext final : public ContextBase {
 public:
  // `peer`: the peer's IP address, which must outlive the context.
  ConnContext(ConnIo& conn, const std::string& peer) : conn_(conn), peer_(&peer), reply_(conn) {}

  // Forgets the previous request and takes the one `parser` has read the
  // head of as the current one; its body, if any, is still in the
  // connection. `expect_continue`: the client waits for "100 Continue"
  // before it sends the body. False when the request target cannot be a
  // URL.
  bool Start(RequestParser& parser, bool expect_continue);

  // After the reply: reads past what is left of an unread body, so that
  // the next request can be read. False when the connection cannot go on
  // (the body was too long to skip, or the client stopped sending it).
  bool SkipUnreadBody();
  // Whether a BodyCut came from framing the client got wrong (answered
  // "400 Bad Request"), not from a client that stopped sending.
  bool CutByFraming() const { return cut_by_framing_; }

  bool Committed() const { return reply_.Committed(); }
  // Whether the connection can take another request after this one.
  bool KeepAlive() const { return reply_.KeepAlive(); }
  bool Broken() const { return reply_.Broken(); }
  // Ends the reply after the chain has run.
  void Finish() { reply_.Finish(); }

  // ---- request ----
  const std::string& Method() const override { return method_; }
  const std::string& Path() const override { return path_; }
  const std::string& RawPath() const override { return raw_path_; }
  const std::string& RawQuery() const override { return raw_query_; }
  std::string RequestURI() const override;
  std::string_view RequestURIView(std::string& scratch) const override;
  std::string GetHeader(std::string_view name) const override;
  std::string_view HeaderView(std::string_view name) const override;
  bool HasHeader(std::string_view name) const override;
  std::string_view Body() const override;
  Error ReadBody() override;
  std::pair<size_t, Error> ReadBodyPart(char* buf, size_t cap) override;
  std::optional<uint64_t> BodyLength() const override {
    return chunked_ ? std::nullopt : std::optional<uint64_t>(body_len_);
  }
  std::vector<std::string_view> HeaderValues(std::string_view name) const override;
  std::vector<std::pair<std::string, std::string>> RequestHeaders() const override;
  std::string PeerIP() const override { return *peer_; }
  void AppendPeerIP(std::string& out) const override { out.append(*peer_); }

  // ---- reply ----
  void Status(int code) override { reply_.Status(code); }
  int StatusCode() const override { return reply_.StatusCode(); }
  bool Written() const override { return reply_.Committed(); }
  void SetHeader(std::string_view name, std::string_view value) override { reply_.SetHeader(name, value); }
  void AddHeader(std::string_view name, std::string_view value) override { reply_.AddHeader(name, value); }
  bool HasReplyHeader(std::string_view name) const override { return reply_.HasHeader(name); }
  void RemoveReplyHeader(std::string_view name) override { reply_.RemoveHeader(name); }
  void BreakReply() override { reply_.Break(); }
  void WriteHeaderNow() override { reply_.Commit(); }
  Error WriteBody(std::string_view data) override { return reply_.WriteBody(data); }
  Error WriteFileBody(int fd, int64_t offset, int64_t length) override {
    return reply_.WriteFileBody(fd, offset, length);
  }

 private:
  // What is known of the current request's body.
  enum class BodyState : uint8_t {
    Read,      // read whole, or there is none
    Unread,    // still in the connection
    TooLarge,  // longer than the limit: refused, not read (chunked: in part)
    Streaming,   // being handed out by ReadBodyPart
    Streamed,    // handed out whole by ReadBodyPart
    Incomplete,  // stopped before its end while streaming
  };

  // Splits the request target; false when it cannot be a URL.
  bool ParseTarget();
  // Reads a chunked body through the parser; false when it is longer than
  // `limit`. Throws BodyCut.
  bool ReadChunked(uint64_t limit);
  // ReadBodyPart's first call: the limit, "100 Continue", the state.
  Error BeginStreaming();
  std::pair<size_t, Error> StreamChunked(char* buf, size_t cap);
  // Marks a streamed body as stopped before its end.
  std::pair<size_t, Error> StreamStopped();
  // The read deadline of the next wait for body bytes while streaming.
  void ExtendReadDeadline();
  // Ends the request for a body that cannot be read whole.
  [[noreturn]] void Cut(bool by_framing);

  ConnIo& conn_;
  RequestParser* parser_ = nullptr;
  Request* req_ = nullptr;
  BodyState body_state_ = BodyState::Read;
  bool chunked_ = false;
  bool continue_pending_ = false;
  bool cut_by_framing_ = false;
  uint64_t body_len_ = 0;  // the declared length, when not chunked
  uint64_t stream_left_ = 0;   // declared bytes not yet handed out
  uint64_t streamed_ = 0;      // bytes handed out by ReadBodyPart
  size_t chunk_off_ = 0;       // of the parser's body, handed out already
  std::string_view body_;  // a body of known length, once read
  const std::string* peer_;
  std::string method_, target_, path_, raw_path_, raw_query_;
  mutable std::string uri_;  // RequestURIView's text, when the target has a query
  bool has_query_ = false;
  ReplyWriter reply_;
};

}  // namespace web
