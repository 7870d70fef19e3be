#include "src/web/conn_context.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "src/web/util.h"

namespace web {

namespace http = boost::beast::http;

namespace {

// An unread body of known length up to this size is read past after the
// reply, through a small buffer, so that the connection goes on; a longer
// one, or a chunked one, closes the connection instead: a client cannot
// make the server wait for much it does not want.
constexpr uint64_t kSkippableBody = 1 << 20;

// Input the parser cannot take while it waits for the end of a chunk's
// size line or of the trailer: beyond this, the framing is broken.
constexpr size_t kMaxChunkLine = 64 << 10;

}  // namespace

bool ConnContext::Start(RequestParser& parser, bool expect_continue) {
  ResetBase();
  parser_ = &parser;
  req_ = &parser.get();
  body_ = {};
  chunked_ = parser.chunked();
  body_len_ = !chunked_ && parser.content_length() ? *parser.content_length() : 0;
  body_state_ = parser.is_done() ? BodyState::Read : BodyState::Unread;
  continue_pending_ = expect_continue && body_state_ == BodyState::Unread;
  cut_by_framing_ = false;
  has_query_ = false;
  raw_query_.clear();
  if (!ParseTarget()) return false;
  reply_.Begin(method_ == "HEAD", req_->version() >= 11, req_->keep_alive());
  // A reply sent before the body is asked for says whether the connection
  // goes on: it does when the body can be skipped.
  reply_.SetUnreadBodyCloses(body_state_ == BodyState::Unread &&
                             (chunked_ || continue_pending_ || body_len_ > kSkippableBody));
  return true;
}

Error ConnContext::ReadBody() {
  if (body_state_ == BodyState::Read) return Error();
  if (body_state_ == BodyState::TooLarge) return ErrBodyTooLarge;
  // Streamed by ReadBodyPart: nothing is left to hold whole.
  if (body_state_ != BodyState::Unread) return ErrBodyIncomplete;
  const uint64_t limit = BodyLimit();
  if (!chunked_ && body_len_ > limit) {
    body_state_ = BodyState::TooLarge;
    return ErrBodyTooLarge;
  }
  if (continue_pending_) {
    continue_pending_ = false;
    if (conn_.Write("HTTP/1.1 100 Continue\r\n\r\n")) Cut(false);
  }
  if (chunked_) {
    if (!ReadChunked(limit)) {
      body_state_ = BodyState::TooLarge;
      return ErrBodyTooLarge;
    }
  } else if (conn_.ReadBody(body_len_, body_) != ConnIo::BodyRead::Ok) {
    Cut(false);
  }
  body_state_ = BodyState::Read;
  reply_.SetUnreadBodyCloses(false);
  return Error();
}

std::pair<size_t, Error> ConnContext::ReadBodyPart(char* buf, size_t cap) {
  switch (body_state_) {
    case BodyState::TooLarge: return {0, ErrBodyTooLarge};
    case BodyState::Incomplete: return {0, ErrBodyIncomplete};
    case BodyState::Streamed: return {0, Error()};
    // Read whole before (or there is none): handed out from memory.
    case BodyState::Read: return ContextBase::ReadBodyPart(buf, cap);
    case BodyState::Unread:
      if (Error err = BeginStreaming()) return {0, err};
      break;
    case BodyState::Streaming: break;
  }
  if (body_state_ != BodyState::Streaming) return {0, Error()};
  if (cap == 0) return {0, Error()};
  if (chunked_) return StreamChunked(buf, cap);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(cap, stream_left_));
  ExtendReadDeadline();
  const ssize_t n = conn_.ReadInto(buf, want);
  if (n <= 0) return StreamStopped();
  stream_left_ -= static_cast<uint64_t>(n);
  streamed_ += static_cast<uint64_t>(n);
  if (stream_left_ == 0) {
    body_state_ = BodyState::Streamed;
    reply_.SetUnreadBodyCloses(false);
  }
  return {static_cast<size_t>(n), Error()};
}

Error ConnContext::BeginStreaming() {
  if (!chunked_ && body_len_ > BodyLimit()) {
    body_state_ = BodyState::TooLarge;
    return ErrBodyTooLarge;
  }
  // Until the body has been handed out whole, a reply ends the connection:
  // the rest of a large upload is not worth reading past.
  reply_.SetUnreadBodyCloses(true);
  if (continue_pending_) {
    continue_pending_ = false;
    if (conn_.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
      body_state_ = BodyState::Incomplete;
      return ErrBodyIncomplete;
    }
  }
  streamed_ = 0;
  chunk_off_ = 0;
  stream_left_ = body_len_;
  if (chunked_) {
    // The parser hands each chunk's data to the request's body string,
    // which is emptied as it is handed out; the limit is counted here.
    parser_->body_limit(boost::none);
    parser_->eager(true);
    req_->body().clear();
  }
  body_state_ = BodyState::Streaming;
  return Error();
}

std::pair<size_t, Error> ConnContext::StreamChunked(char* buf, size_t cap) {
  RequestParser& p = *parser_;
  std::string& held = req_->body();
  boost::beast::error_code ec;
  for (;;) {
    if (chunk_off_ < held.size()) {
      // Handed out up to the limit; the first byte past it is refused.
      const uint64_t room = BodyLimit() - streamed_;
      if (room == 0) {
        body_state_ = BodyState::TooLarge;
        return {0, ErrBodyTooLarge};
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(std::min(cap, held.size() - chunk_off_), room));
      std::memcpy(buf, held.data() + chunk_off_, n);
      chunk_off_ += n;
      streamed_ += n;
      if (chunk_off_ == held.size()) {
        held.clear();
        chunk_off_ = 0;
      }
      return {n, Error()};
    }
    if (p.is_done()) {
      body_state_ = BodyState::Streamed;
      reply_.SetUnreadBodyCloses(false);
      return {0, Error()};
    }
    if (conn_.Buffered() > 0) {
      const size_t used = p.put(boost::asio::buffer(conn_.Data(), conn_.Buffered()), ec);
      conn_.Consume(used);
      if (ec && ec != http::error::need_more) return StreamStopped();
      ec = {};
      if (!held.empty() || p.is_done()) continue;
      if (used > 0 && conn_.Buffered() > 0) continue;
      if (conn_.Buffered() > kMaxChunkLine) return StreamStopped();
    }
    ExtendReadDeadline();
    if (conn_.ReadSome() <= 0) return StreamStopped();
  }
}

std::pair<size_t, Error> ConnContext::StreamStopped() {
  body_state_ = BodyState::Incomplete;
  reply_.SetUnreadBodyCloses(true);
  return {0, ErrBodyIncomplete};
}

void ConnContext::ExtendReadDeadline() {
  if (conn_.ReadTimeoutMs() > 0) conn_.SetReadDeadline(DeadlineAfter(conn_.ReadTimeoutMs()));
}

bool ConnContext::ReadChunked(uint64_t limit) {
  RequestParser& p = *parser_;
  p.body_limit(limit == kNoBodyLimit ? boost::optional<std::uint64_t>() : boost::optional<std::uint64_t>(limit));
  p.eager(true);
  boost::beast::error_code ec;
  while (!p.is_done()) {
    if (conn_.Buffered() > 0) {
      const size_t used = p.put(boost::asio::buffer(conn_.Data(), conn_.Buffered()), ec);
      conn_.Consume(used);
      if (ec == http::error::body_limit) return false;
      if (ec && ec != http::error::need_more) Cut(true);
      ec = {};
      if (p.is_done()) break;
      if (used > 0 && conn_.Buffered() > 0) continue;
      if (conn_.Buffered() > kMaxChunkLine) Cut(true);
    }
    if (conn_.ReadSome() <= 0) Cut(false);
  }
  return true;
}

void ConnContext::Cut(bool by_framing) {
  cut_by_framing_ = by_framing;
  reply_.Break();
  throw BodyCut{};
}

bool ConnContext::SkipUnreadBody() {
  if (body_state_ == BodyState::Read || body_state_ == BodyState::Streamed) return true;
  // A body streamed in part, or stopped, leaves the connection unusable.
  if (body_state_ == BodyState::Streaming || body_state_ == BodyState::Incomplete) return false;
  if (chunked_ || continue_pending_ || body_len_ > kSkippableBody) return false;
  return conn_.SkipBody(body_len_);
}

bool ConnContext::ParseTarget() {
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

std::string ConnContext::RequestURI() const {
  if (!target_.empty() && target_[0] != '/') return target_;
  return has_query_ ? raw_path_ + "?" + raw_query_ : raw_path_;
}

std::string_view ConnContext::RequestURIView(std::string& scratch) const {
  if (!target_.empty() && target_[0] != '/') return target_;
  if (!has_query_) return raw_path_;
  // Built in the context's own string, which keeps its memory from one
  // request to the next; `scratch` is not needed.
  (void)scratch;
  uri_.assign(raw_path_);
  uri_.push_back('?');
  uri_.append(raw_query_);
  return uri_;
}

std::string ConnContext::GetHeader(std::string_view name) const {
  std::string_view v = HeaderView(name);
  return std::string(v);
}

std::string_view ConnContext::HeaderView(std::string_view name) const {
  auto it = req_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_->end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

bool ConnContext::HasHeader(std::string_view name) const {
  return req_->find(boost::beast::string_view(name.data(), name.size())) != req_->end();
}

// The body of known length as the connection took it; a chunked one as the
// parser put it together.
std::string_view ConnContext::Body() const {
  if (body_state_ == BodyState::Unread) {
    // Read on first use. Only this accessor is const: the context itself
    // never is (handlers hold it by non-const reference).
    if (const_cast<ConnContext*>(this)->ReadBody()) return {};
  }
  if (body_state_ != BodyState::Read) return {};
  return body_.data() != nullptr ? body_ : std::string_view(req_->body());
}

std::vector<std::string_view> ConnContext::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  auto range = req_->equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back(it->value().data(), it->value().size());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ConnContext::RequestHeaders() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : *req_) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace web
