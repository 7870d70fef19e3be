// Context is one request's view of the web layer: the request, the reply
// being built, per-request values, the error list and the handler chain.
//
// Handlers and middleware receive a Context&. Only the web layer creates
// contexts; the HTTP server owns the connection behind it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "src/base/io.h"
#include "src/errors/error.h"
#include "src/json/bind.h"
#include "src/json/member.h"

namespace web {

using errors::Error;

class Context;
using HandlerFunc = std::function<void(Context&)>;

// A handler with the qualified name that access control compares
// (its last "."-separated element, e.g. "fileshdr.FileHandlers.Create").
struct NamedHandler {
  std::string name;
  HandlerFunc fn;
};

enum class ErrorKind { Private, Public };

// A route's body limit that limits nothing (RouterGroup::Handle).
constexpr uint64_t kNoBodyLimit = UINT64_MAX;

// Context::ReadBody's error for a body longer than its route's limit:
// "http: request body too large".
extern const Error ErrBodyTooLarge;
// Context::ReadBodyPart's error for a body that stopped before its end (the
// client stopped sending or ended its side, no progress within the read
// timeout, or broken chunked framing): "http: request body incomplete".
extern const Error ErrBodyIncomplete;

class Context {
 public:
  virtual ~Context() = default;

  // ---- request ----
  virtual const std::string& Method() const = 0;
  // The URL path, percent-decoded.
  virtual const std::string& Path() const = 0;
  // The URL path as sent, not decoded.
  virtual const std::string& RawPath() const = 0;
  // The raw query (after "?"), empty when there is none.
  virtual const std::string& RawQuery() const = 0;
  // First value of the query parameter, decoded; "" when absent.
  virtual std::string Query(std::string_view key) const = 0;
  // Every value of the query parameter, decoded, in the order sent; empty
  // when absent.
  virtual std::vector<std::string> QueryAll(std::string_view key) const = 0;
  // Request header value ("" when absent), name matched without case.
  virtual std::string GetHeader(std::string_view name) const = 0;
  virtual bool HasHeader(std::string_view name) const = 0;
  // The whole request body, read on first use (see ReadBody); empty when
  // it is longer than the route's limit.
  virtual std::string_view Body() const = 0;
  // Reads the request body now if it has not been read yet. The connection
  // reads a body only when a handler asks for it, so none is read before the
  // middleware (access control) has let the request through, and an unread
  // one is skipped or the connection closed after the reply. Errors:
  // ErrBodyTooLarge when the body is longer than the route's body limit
  // (none of it is kept: after the reply it is read past when short, or the
  // connection closes). A
  // body that cannot be read whole (the client stops sending or ends its
  // side, the read deadline passes, broken chunked framing) leaves no
  // request to answer: BodyCut (context_base.h) is thrown, which ends the
  // chain without a reply or an access-log line.
  virtual Error ReadBody() { return Error(); }
  // Streams the body instead of holding it whole, for bodies of any size
  // (uploads): up to `cap` (> 0) bytes into `buf`, {n > 0, ok}; {0, ok} at
  // the end of the body. Sends "100 Continue" first when the client waits
  // for it. While a body streams, the read timeout bounds each wait for
  // more bytes rather than the whole request, so a long upload is not cut
  // while it makes progress. Errors: ErrBodyTooLarge past the route's limit
  // (a declared length past it is refused before any byte is read);
  // ErrBodyIncomplete when the body stops before its end. Bytes handed out
  // before an error stay valid; after one, the connection closes after the
  // reply (which can still be sent). Not to be mixed with ReadBody/Body for
  // one request.
  virtual std::pair<size_t, Error> ReadBodyPart(char* buf, size_t cap) = 0;
  // The body's declared length (Content-Length; 0 when there is none);
  // nullopt for a chunked body, whose length is known only at its end.
  virtual std::optional<uint64_t> BodyLength() const = 0;
  // Client address for the access log (X-Forwarded-For, X-Real-Ip, peer).
  virtual std::string ClientIP() const = 0;
  // The request URL written back as text: the escaped path, then "?" and the
  // raw query when the request line had a "?"; the whole URL for a request
  // line in absolute form.
  virtual std::string RequestURI() const {
    return RawQuery().empty() ? RawPath() : RawPath() + "?" + RawQuery();
  }

  // RequestURI() and HandlerName() without a copy where the context can
  // give a view of its own; otherwise the text is put into `scratch`. The
  // view lives as long as the request (or `scratch`).
  virtual std::string_view RequestURIView(std::string& scratch) const {
    scratch = RequestURI();
    return scratch;
  }
  virtual std::string_view HandlerNameView(std::string& scratch) const {
    scratch = HandlerName();
    return scratch;
  }

  // Cookie value, URL-query unescaped; the error
  // "http: named cookie not present" when absent.
  virtual std::pair<std::string, Error> Cookie(std::string_view name) const = 0;

  // Decodes the JSON body into `out`, member by member (json::bind).
  // ReadBody's error first (ErrBodyTooLarge); "EOF" for an empty body; the reader's message for bad JSON or a wrong type; a
  // literal null is refused. A std::string_view field views text that lives
  // until the request ends.
  template <class T>
  Error BindJSON(T& out, std::initializer_list<json::bind::Field<T>> fields);

  // ---- per-request values ----
  virtual void Set(const std::string& key, std::string value) = 0;
  // Set() for texts the caller keeps: a context may copy them into memory
  // it reuses from one request to the next.
  virtual void SetText(std::string_view key, std::string_view value) { Set(std::string(key), std::string(value)); }
  virtual std::pair<std::string, bool> Get(const std::string& key) const = 0;
  // Throws (a fault, answered 500 by the panic guard) when absent.
  virtual std::string MustGet(const std::string& key) const = 0;

  // ---- chain ----
  virtual void Next() = 0;
  virtual void Abort() = 0;
  virtual bool IsAborted() const = 0;
  virtual void AbortWithStatus(int code) = 0;
  // Qualified name of the chain's last handler; on the not-found path that
  // of the last engine middleware ("" when there is none).
  virtual std::string HandlerName() const = 0;

  // ---- errors ----
  virtual void AddError(const Error& err, ErrorKind kind = ErrorKind::Private) = 0;
  virtual const std::vector<std::pair<Error, ErrorKind>>& Errors() const = 0;

  // ---- reply ----
  virtual void Status(int code) = 0;
  virtual int StatusCode() const = 0;
  // Whether anything (status line included) was committed to the reply.
  virtual bool Written() const = 0;
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  virtual void AddHeader(std::string_view name, std::string_view value) = 0;
  virtual bool HasReplyHeader(std::string_view name) const = 0;
  // One Set-Cookie header: name=value(escaped); Path; Domain; Max-Age;
  // HttpOnly; Secure; SameSite when given.
  virtual void SetCookie(std::string_view name, std::string_view value, int64_t max_age,
                         std::string_view path, std::string_view domain, bool secure,
                         bool http_only, std::string_view same_site = "") = 0;

  // Status and, where the status allows a body, compact JSON with
  // "<", ">", "&" escaped. Object member order is kept.
  virtual void JSON(int code, const boost::json::value& body) = 0;
  void JSON(const std::pair<int, boost::json::value>& reply) { JSON(reply.first, reply.second); }
  // Plain bytes with a content type.
  virtual void Data(int code, std::string_view content_type, std::string_view body) = 0;
  // Streams `length` bytes (-1: unknown, no Content-Length) from `src`.
  // Extra headers are added where not yet set. Returns the first write or
  // read failure; the reply is then broken off.
  virtual Error DataFromReader(int code, int64_t length, std::string_view content_type,
                               io::Reader& src,
                               const std::vector<std::pair<std::string, std::string>>& extra) = 0;
  // DataFromReader for a source of pieces: byte pieces are written, file
  // regions sent from the file (zero-copy where the kernel allows). By
  // default the source is read as a plain Reader. A region is sent whole
  // before the next ReadPiece; a failed send ends the reply (no further call).
  virtual Error DataFromPieces(int code, int64_t length, std::string_view content_type,
                               io::PieceReader& src,
                               const std::vector<std::pair<std::string, std::string>>& extra) {
    return DataFromReader(code, length, content_type, src, extra);
  }
  // Sends [offset, offset+length) of the open file `fd` (zero-copy where the
  // kernel allows). The caller keeps ownership of fd.
  virtual Error SendFile(int code, int fd, int64_t offset, int64_t length,
                         std::string_view content_type,
                         const std::vector<std::pair<std::string, std::string>>& extra) = 0;

 protected:
  // Implemented by the web layer: parses the body and calls `apply` with the
  // member-by-member assignment (json::bind::ReadAndAssign).
  virtual Error BindJSONImpl(const std::function<Error(const std::vector<json::Member>&)>& apply) = 0;
};

template <class T>
Error Context::BindJSON(T& out, std::initializer_list<json::bind::Field<T>> fields) {
  std::vector<json::bind::Field<T>> fs(fields);
  return BindJSONImpl([&out, fs](const std::vector<json::Member>& members) -> Error {
    return json::bind::AssignAll(out, fs, members);
  });
}

}  // namespace web
