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
class ConnContext final : public ContextBase {
 public:
  // `peer`: the peer's IP address, which must outlive the context.
  ConnContext(ConnIo& conn, const std::string& peer) : peer_(&peer), reply_(conn) {}

  // Forgets the previous request and takes `req` as the current one, with
  // `body` as its body when it has a known length (the connection took it;
  // empty with a null data pointer otherwise, when the parser's body
  // counts). False when the request target cannot be a URL.
  bool Start(Request& req, std::string_view body);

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
  // Splits the request target; false when it cannot be a URL.
  bool ParseTarget();

  Request* req_ = nullptr;
  std::string_view body_;
  const std::string* peer_;
  std::string method_, target_, path_, raw_path_, raw_query_;
  bool has_query_ = false;
  ReplyWriter reply_;
};

}  // namespace web
