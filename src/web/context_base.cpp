#include "src/web/context_base.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <boost/json.hpp>

#include "src/base/http_space.h"
#include "src/json/bind.h"
#include "src/json/write.h"
#include "src/web/util.h"

namespace web {

namespace {

constexpr std::string_view kJSONType = "application/json; charset=utf-8";

// True for the characters an HTTP token may hold. Bytes from 0x80 up arrive as unsigned values and
// fail the range test, so accepted names are plain ASCII.
bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieName(std::string_view n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidCookieValueByte(unsigned char b) {
  return b >= 0x20 && b < 0x7F && b != '"' && b != ';' && b != '\\';
}

// One leading dot is dropped before the other checks, so ".example.com" passes while "." alone,
// "example.com." and "-example.com" fail.
bool ValidCookieDomain(std::string_view d) {
  if (d.empty() || d.size() > 255) return false;
  if (d.front() == '.') d.remove_prefix(1);
  if (d.empty() || d.back() == '.' || d.front() == '-') return false;
  for (char c : d) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '-' || c == '_' || c == ':')) {
      return false;
    }
  }
  return true;
}

}  // namespace

const Error ErrBodyTooLarge = Error::New("http: request body too large");
const Error ErrBodyIncomplete = Error::New("http: request body incomplete");

std::pair<size_t, Error> ContextBase::ReadBodyPart(char* buf, size_t cap) {
  if (Error err = ReadBody()) return {0, err};
  std::string_view body = Body();
  const size_t off = std::min(body_part_off_, body.size());
  const size_t n = std::min(cap, body.size() - off);
  if (n > 0) std::memcpy(buf, body.data() + off, n);
  body_part_off_ = off + n;
  return {n, Error()};
}

void ContextBase::ResetBase() {
  handlers_ = nullptr;
  index_ = -1;
  body_limit_ = kNoBodyLimit;
  body_part_off_ = 0;
  nv_ = 0;
  errors_.clear();
  bound_texts_.clear();
}

// A handler that calls Next runs the rest of the chain inside itself. With three handlers where
// only the first calls Next: the index goes to 0, the inner call runs 1 and 2 and stops at 3, then
// the outer loop steps to 4 and ends, so no handler runs twice.
void ContextBase::Next() {
  ++index_;
  while (handlers_ != nullptr && index_ < static_cast<int>(handlers_->size())) {
    (*handlers_)[static_cast<size_t>(index_)].fn(*this);
    ++index_;
  }
}

// Moves the index beyond the end of a chain shorter than kAbortIndex. The running handler is not
// interrupted, and the increments in Next only raise the index further, so IsAborted stays true
// until the chain is set or reset.
void ContextBase::Abort() { index_ = kAbortIndex; }

bool ContextBase::IsAborted() const { return index_ >= kAbortIndex; }

void ContextBase::AbortWithStatus(int code) {
  Status(code);
  WriteHeaderNow();
  Abort();
}

std::string ContextBase::HandlerName() const {
  if (handlers_ == nullptr || handlers_->empty()) return "";
  return handlers_->back().name;
}

// Views the name stored in the chain itself, so scratch stays untouched and the view is good only
// while that chain exists.
std::string_view ContextBase::HandlerNameView(std::string&) const {
  if (handlers_ == nullptr || handlers_->empty()) return {};
  return handlers_->back().name;
}

void ContextBase::Set(const std::string& key, std::string value) {
  for (size_t i = 0; i < nv_; ++i) {
    if (values_[i].first == key) {
      values_[i].second = std::move(value);
      return;
    }
  }
  // A slot is added only when all existing ones are taken; otherwise one left from an earlier
  // request is overwritten. The search above stops at nv_, so stale entries behind it are never
  // found.
  if (nv_ == values_.size()) values_.emplace_back();
  values_[nv_].first.assign(key);
  values_[nv_].second = std::move(value);
  ++nv_;
}

void ContextBase::SetText(std::string_view key, std::string_view value) {
  for (size_t i = 0; i < nv_; ++i) {
    if (values_[i].first == key) {
      // Assigning into the existing string reuses its memory, whereas Set replaces the slot's text
      // by a move.
      values_[i].second.assign(value.data(), value.size());
      return;
    }
  }
  if (nv_ == values_.size()) values_.emplace_back();
  values_[nv_].first.assign(key.data(), key.size());
  values_[nv_].second.assign(value.data(), value.size());
  ++nv_;
}

std::pair<std::string, bool> ContextBase::Get(const std::string& key) const {
  for (size_t i = 0; i < nv_; ++i) {
    if (values_[i].first == key) return {values_[i].second, true};
  }
  return {"", false};
}

std::string ContextBase::MustGet(const std::string& key) const {
  auto [v, ok] = Get(key);
  if (!ok) throw std::runtime_error("Key \"" + key + "\" does not exist");
  return v;
}

void ContextBase::AddError(const Error& err, ErrorKind kind) {
  // An empty Error is a mistake in the calling code, so it throws instead of leaving an entry
  // without a cause in the list.
  if (!err) throw std::logic_error("err is nil");
  errors_.emplace_back(err, kind);
}

std::string ContextBase::Query(std::string_view key) const { return QueryValue(RawQuery(), key); }
std::vector<std::string> ContextBase::QueryAll(std::string_view key) const { return QueryValues(RawQuery(), key); }

std::pair<std::string, Error> ContextBase::Cookie(std::string_view name) const {
  static const Error kNoCookie = Error::New("http: named cookie not present");
  for (std::string_view line : HeaderValues("Cookie")) {
    line = base::TrimHTTPSpace(line);
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = base::TrimHTTPSpace(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view n = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!ValidCookieName(n) || n != name) continue;
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = true;
      for (char c : v) ok = ok && ValidCookieValueByte(static_cast<unsigned char>(c));
      if (!ok) continue;
      // A malformed escape gives the empty text, as a lenient reader would.
      auto [val, err] = QueryUnescape(v);
      return {err ? std::string() : val, Error()};
    }
  }
  return {"", kNoCookie};
}

std::string ContextBase::ClientIP() const {
  std::string xff = GetHeader("X-Forwarded-For");
  std::string_view first = std::string_view(xff).substr(0, xff.find(','));
  first = base::TrimHTTPSpace(first);
  if (!first.empty()) return std::string(first);
  std::string xri = GetHeader("X-Real-Ip");
  std::string_view real = base::TrimHTTPSpace(xri);
  if (!real.empty()) return std::string(real);
  return PeerIP();
}

void ContextBase::AppendClientIP(std::string& out) const {
  std::string_view xff = HeaderView("X-Forwarded-For");
  std::string_view first = base::TrimHTTPSpace(xff.substr(0, xff.find(',')));
  if (!first.empty()) {
    out.append(first);
    return;
  }
  std::string_view real = base::TrimHTTPSpace(HeaderView("X-Real-Ip"));
  if (!real.empty()) {
    out.append(real);
    return;
  }
  AppendPeerIP(out);
}

void ContextBase::SetCookie(std::string_view name, std::string_view value, int64_t max_age,
                            std::string_view path, std::string_view domain, bool secure,
                            bool http_only, std::string_view same_site) {
  // A name that is no token makes no cookie at all.
  if (!ValidCookieName(name)) return;
  std::string c(name);
  c.push_back('=');
  c.append(QueryEscape(value));
  c.append("; Path=");
  if (path.empty()) path = "/";
  // Control bytes and ";" are left out, since a ";" would end the path and start a new attribute.
  for (char ch : path) {
    auto b = static_cast<unsigned char>(ch);
    if (b >= 0x20 && b != 0x7F && b != ';') c.push_back(ch);
  }
  if (!domain.empty() && ValidCookieDomain(domain)) {
    if (domain.front() == '.') domain.remove_prefix(1);
    c.append("; Domain=");
    c.append(domain);
  }
  // Zero writes no Max-Age, which leaves a session cookie; 3600 writes "; Max-Age=3600"; a
  // negative value writes "; Max-Age=0", which tells the browser to delete the cookie.
  if (max_age > 0) {
    c.append("; Max-Age=");
    c.append(std::to_string(max_age));
  } else if (max_age < 0) {
    c.append("; Max-Age=0");
  }
  if (http_only) c.append("; HttpOnly");
  if (secure) c.append("; Secure");
  if (!same_site.empty()) {
    c.append("; SameSite=");
    c.append(same_site);
  }
  // Added, not set, because several cookies in one reply each need a header of their own.
  AddHeader("Set-Cookie", c);
}

void ContextBase::JSON(int code, const boost::json::value& body) {
  Status(code);
  if (!BodyAllowed(code)) {
    if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", kJSONType);
    WriteHeaderNow();
    return;
  }
  // Rendered into a buffer the thread keeps, so a small reply allocates
  // nothing; WriteBody copies it out before the buffer is reused.
  thread_local std::string text;
  text.clear();
  json::AppendValue(text, body);
  if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", kJSONType);
  char len[24];
  auto r = std::to_chars(len, len + sizeof len, text.size());
  SetHeader("Content-Length", std::string_view(len, static_cast<size_t>(r.ptr - len)));
  Error err = WriteBody(text);
  if (text.capacity() > 64 * 1024) std::string().swap(text);
  if (err) throw WriteFault(err);
}

void ContextBase::Data(int code, std::string_view content_type, std::string_view body) {
  Status(code);
  if (!HasReplyHeader("Content-Type") && !content_type.empty()) SetHeader("Content-Type", content_type);
  if (!BodyAllowed(code)) {
    WriteHeaderNow();
    return;
  }
  SetHeader("Content-Length", std::to_string(body.size()));
  if (Error err = WriteBody(body)) throw WriteFault(err);
}

// Status and headers of a streamed reply; false when the status allows no
// body, in which case the reply is complete.
bool ContextBase::BeginStream(int code, int64_t length, std::string_view content_type,
                              const std::vector<std::pair<std::string, std::string>>& extra) {
  Status(code);
  if (!BodyAllowed(code)) {
    if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", content_type);
    WriteHeaderNow();
    return false;
  }
  if (length >= 0) SetHeader("Content-Length", std::to_string(length));
  // Runs before the Content-Type default, so a Content-Type in extra wins over the argument, and
  // headers a handler has already set win over both. A Content-Length set from length also stands
  // against one in extra.
  for (const auto& [k, v] : extra) {
    if (!HasReplyHeader(k)) SetHeader(k, v);
  }
  if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", content_type);
  WriteHeaderNow();
  return true;
}

namespace {

// A plain reader seen as a source of byte pieces only.
class BytePieces final : public io::PieceReader {
 public:
  explicit BytePieces(io::Reader& src) : src_(src) {}
  std::pair<size_t, Error> Read(char* buf, size_t n) override { return src_.Read(buf, n); }
  std::pair<io::Piece, Error> ReadPiece(char* buf, size_t n) override {
    auto [got, err] = src_.Read(buf, n);
    io::Piece p;
    p.n = got;
    return {p, err};
  }

 private:
  io::Reader& src_;
};

}  // namespace

Error ContextBase::DataFromReader(int code, int64_t length, std::string_view content_type,
                                  io::Reader& src,
                                  const std::vector<std::pair<std::string, std::string>>& extra) {
  BytePieces pieces(src);
  return DataFromPieces(code, length, content_type, pieces, extra);
}

Error ContextBase::DataFromPieces(int code, int64_t length, std::string_view content_type,
                                  io::PieceReader& src,
                                  const std::vector<std::pair<std::string, std::string>>& extra) {
  if (!BeginStream(code, length, content_type, extra)) return Error();
  // A fixed buffer: memory does not grow with the size of the body; file
  // regions go out without it.
  constexpr size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    auto [p, rerr] = src.ReadPiece(buf.get(), kBuf);
    Error werr;
    if (p.fd >= 0) {
      werr = WriteFileBody(p.fd, p.offset, p.length);
    } else if (p.n > 0) {
      werr = WriteBody(std::string_view(buf.get(), p.n));
    }
    if (werr) {
      BreakReply();
      return werr;
    }
    if (rerr) {
      if (rerr.Is(errors::ErrEOF)) break;
      // The client must not take a cut-off body for a whole one.
      BreakReply();
      return rerr;
    }
  }
  return Error();
}

Error ContextBase::SendFile(int code, int fd, int64_t offset, int64_t length,
                            std::string_view content_type,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  // A negative length means up to the end of the file: size 1000 and offset 200 give 800, and an
  // offset at or past the end gives 0. This happens before Status, so a failing fstat leaves the
  // reply untouched for the caller to answer.
  if (length < 0) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Error::Sys("fstat", "", errno);
    length = st.st_size > offset ? st.st_size - offset : 0;
  }
  Status(code);
  if (!BodyAllowed(code)) {
    if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", content_type);
    WriteHeaderNow();
    return Error();
  }
  SetHeader("Content-Length", std::to_string(length));
  for (const auto& [k, v] : extra) {
    if (!HasReplyHeader(k)) SetHeader(k, v);
  }
  if (!HasReplyHeader("Content-Type")) SetHeader("Content-Type", content_type);
  WriteHeaderNow();
  Error err = WriteFileBody(fd, offset, length);
  if (err) BreakReply();
  return err;
}

Error ContextBase::BindJSONImpl(const std::function<Error(const std::vector<json::Member>&)>& apply) {
  if (Error err = ReadBody()) return err;
  return json::bind::ReadAndAssign(Body(), bound_texts_, apply);
}

}  // namespace web
