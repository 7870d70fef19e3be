// ContextBase: the parts of a request context that do not depend on the
// connection (chain, values, errors, cookies, JSON, streaming on top of a
// few raw writes). The HTTP server derives the connection-bound context.
#pragma once

#include <chrono>
#include <deque>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/web/context.h"

namespace web {

// Thrown when a reply cannot be written because the connection broke; the
// panic guard answers it with nothing.
class WriteFault : public std::runtime_error {
 public:
  explicit WriteFault(const Error& err) : std::runtime_error(err.Message()), err_(err) {}
  const Error& error() const { return err_; }

 private:
  Error err_;
};

// Thrown by Context::ReadBody (and Body) when the body of a request cannot
// be read whole: there is no request to answer. On purpose not a
// std::exception, so that no handler's catch of faults takes it for one: it
// unwinds the chain to the HTTP server, the panic guard lets it pass and
// the access log writes no line.
struct BodyCut {};

class ContextBase : public Context {
 public:
  // ---- chain ----
  void SetHandlers(const std::vector<NamedHandler>* h) {
    handlers_ = h;
    index_ = -1;
  }
  void Next() override;
  void Abort() override;
  bool IsAborted() const override;
  void AbortWithStatus(int code) override;
  std::string HandlerName() const override;
  std::string_view HandlerNameView(std::string& scratch) const override;
  // The most body bytes a handler of this request may read (ReadBody):
  // the route's limit, set by the engine; kNoBodyLimit until then.
  void SetBodyLimit(uint64_t n) { body_limit_ = n; }
  uint64_t BodyLimit() const { return body_limit_; }

  // ---- body ----
  // Hands out the body that ReadBody/Body hold, in parts: for contexts that
  // read a body whole anyway (tests, small requests).
  std::pair<size_t, Error> ReadBodyPart(char* buf, size_t cap) override;
  std::optional<uint64_t> BodyLength() const override { return Body().size(); }

  // ---- values ----
  void Set(const std::string& key, std::string value) override;
  void SetText(std::string_view key, std::string_view value) override;
  std::pair<std::string, bool> Get(const std::string& key) const override;
  std::string MustGet(const std::string& key) const override;

  // ---- errors ----
  void AddError(const Error& err, ErrorKind kind = ErrorKind::Private) override;
  const std::vector<std::pair<Error, ErrorKind>>& Errors() const override { return errors_; }

  // ---- request helpers ----
  std::string Query(std::string_view key) const override;
  std::vector<std::string> QueryAll(std::string_view key) const override;
  std::pair<std::string, Error> Cookie(std::string_view name) const override;
  std::string ClientIP() const override;

  // ---- reply ----
  void SetCookie(std::string_view name, std::string_view value, int64_t max_age,
                 std::string_view path, std::string_view domain, bool secure, bool http_only,
                 std::string_view same_site = "") override;
  void JSON(int code, const boost::json::value& body) override;
  using Context::JSON;
  void Data(int code, std::string_view content_type, std::string_view body) override;
  Error DataFromReader(int code, int64_t length, std::string_view content_type, io::Reader& src,
                       const std::vector<std::pair<std::string, std::string>>& extra) override;
  Error DataFromPieces(int code, int64_t length, std::string_view content_type, io::PieceReader& src,
                       const std::vector<std::pair<std::string, std::string>>& extra) override;
  Error SendFile(int code, int fd, int64_t offset, int64_t length, std::string_view content_type,
                 const std::vector<std::pair<std::string, std::string>>& extra) override;

  // ---- what the connection provides ----
  // Every value of a request header, in order.
  virtual std::vector<std::string_view> HeaderValues(std::string_view name) const = 0;
  // All request headers as sent.
  virtual std::vector<std::pair<std::string, std::string>> RequestHeaders() const = 0;
  // The first value of a request header, viewed in place ("" when absent).
  virtual std::string_view HeaderView(std::string_view name) const {
    auto all = HeaderValues(name);
    return all.empty() ? std::string_view() : all.front();
  }
  // The peer's IP address.
  virtual std::string PeerIP() const = 0;
  virtual void AppendPeerIP(std::string& out) const { out.append(PeerIP()); }
  // ClientIP() appended to `out`, without a string of its own.
  void AppendClientIP(std::string& out) const;
  // Commits the status line and headers (once).
  virtual void WriteHeaderNow() = 0;
  // Body bytes (commits the headers first); for HEAD they are dropped.
  virtual Error WriteBody(std::string_view data) = 0;
  // Body bytes from a file (commits the headers first).
  virtual Error WriteFileBody(int fd, int64_t offset, int64_t length) = 0;
  virtual void RemoveReplyHeader(std::string_view name) = 0;
  // Marks the reply as cut off: the connection closes after this request
  // instead of ending the body as if it were complete.
  virtual void BreakReply() = 0;
  // Whether the status allows a body.
  static bool BodyAllowed(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

 protected:
  Error BindJSONImpl(const std::function<Error(const std::vector<json::Member>&)>& apply) override;
  // Forgets the previous request's chain, values and errors.
  void ResetBase();

 private:
  bool BeginStream(int code, int64_t length, std::string_view content_type,
                   const std::vector<std::pair<std::string, std::string>>& extra);

  static constexpr int kAbortIndex = 1 << 20;
  const std::vector<NamedHandler>* handlers_ = nullptr;
  int index_ = -1;
  uint64_t body_limit_ = kNoBodyLimit;
  size_t body_part_off_ = 0;  // what ReadBodyPart has handed out
  // Entries [0, nv_) are this request's; the rest keep their memory.
  std::vector<std::pair<std::string, std::string>> values_;
  size_t nv_ = 0;
  std::vector<std::pair<Error, ErrorKind>> errors_;
  // Texts bound to string_view members that could not view the body.
  std::deque<std::string> bound_texts_;
};

}  // namespace web
