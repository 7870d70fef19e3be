#include "src/web/reply_writer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "src/base/equal_fold.h"
#include "src/base/header_key.h"
#include "src/web/context_base.h"
#include "src/web/reason_phrase.h"
#include "src/web/util.h"

namespace web {

using errors::Error;

namespace {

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

}  // namespace

void ReplyWriter::SetHeader(std::string_view name, std::string_view value) {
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

bool ReplyWriter::HasHeader(std::string_view name) const {
  for (size_t i = 0; i < nh_; ++i) {
    if (base::EqualFoldASCII(headers_[i].first, name)) return true;
  }
  return false;
}

Error ReplyWriter::WriteBody(std::string_view data) {
  Commit();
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
    Error e = Append(std::string_view(head, static_cast<size_t>(n)));
    if (!e) e = Append(data);
    if (!e) e = Append("\r\n");
    return e;
  }
  return Append(data);
}

Error ReplyWriter::WriteFileBody(int fd, int64_t offset, int64_t length) {
  Commit();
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

void ReplyWriter::Finish() {
  // A failed write marks the reply broken, which is all the caller asks of
  // Finish: the connection then closes instead of being reused.
  if (broken_) {
    (void)Flush();
    return;
  }
  Commit();
  if (framing_ == Framing::Undecided) SerializeHeader(true);
  if (framing_ == Framing::Chunked) (void)Append("0\r\n\r\n");
  if (framing_ == Framing::Length && remaining_ > 0) {
    // Fewer bytes than announced: only closing tells the client.
    broken_ = true;
  }
  (void)Flush();
}

Error ReplyWriter::Append(std::string_view data) {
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

Error ReplyWriter::Flush(bool more) {
  if (out_.empty()) return Error();
  Error e = conn_.Write(out_, {}, more);
  out_.clear();
  if (e) broken_ = true;
  return e;
}

void ReplyWriter::SerializeHeader(bool at_finish) {
  bool body_allowed = ContextBase::BodyAllowed(status_);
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
  std::string_view extra;
  if (!body_allowed || head_) {
    framing_ = Framing::None;
    if (head_ && cl == nullptr && at_finish && body_allowed) extra = "Content-Length: 0\r\n";
  } else if (cl != nullptr) {
    framing_ = Framing::Length;
    int64_t n = 0;
    auto r = std::from_chars(cl->second.data(), cl->second.data() + cl->second.size(), n);
    remaining_ = r.ec == std::errc() ? n : 0;
  } else if (at_finish) {
    framing_ = Framing::Length;
    remaining_ = 0;
    extra = "Content-Length: 0\r\n";
  } else if (http11_) {
    framing_ = Framing::Chunked;
    extra = "Transfer-Encoding: chunked\r\n";
  } else {
    framing_ = Framing::UntilClose;
    close_after_ = true;
  }
  bool keep = keep_alive_ && !close_after_ && !unread_body_closes_;
  // The code as three digits (a code is 100 to 999 or odd; %03d in general).
  char code[16];
  size_t code_len = 4;
  if (status_ >= 100 && status_ <= 999) {
    code[0] = static_cast<char>('0' + status_ / 100);
    code[1] = static_cast<char>('0' + status_ / 10 % 10);
    code[2] = static_cast<char>('0' + status_ % 10);
    code[3] = ' ';
  } else {
    int n = std::snprintf(code, sizeof code, "%03d ", status_);
    code_len = static_cast<size_t>(n);
  }
  std::string reason_text;
  std::string_view reason;
  if (const char* r = ReasonPhrase(status_)) {
    reason = r;
  } else {
    reason_text = "status code " + std::to_string(status_);
    reason = reason_text;
  }
  bool has_date = false;
  for (size_t i = 0; i < nh_; ++i) {
    if (headers_[i].first == "Date") has_date = true;
  }
  std::string_view date = has_date ? std::string_view() : std::string_view(DateNow());
  std::string_view connection;
  if (!keep && !close_after_) {
    connection = "Connection: close\r\n";
  } else if (framing_ == Framing::UntilClose) {
    connection = "Connection: close\r\n";
  } else if (keep && !http11_) {
    connection = "Connection: keep-alive\r\n";
  }
  if (!keep) close_after_ = true;

  // The head is sized first and copied in pieces: on the smallest replies
  // it was a tenth of the server's own work when built by appends.
  constexpr std::string_view kVersion = "HTTP/1.1 ", kColon = ": ", kCRLF = "\r\n", kDate = "Date: ";
  size_t size = kVersion.size() + code_len + reason.size() + kCRLF.size();
  for (size_t i = 0; i < nh_; ++i) {
    size += headers_[i].first.size() + kColon.size() + headers_[i].second.size() + kCRLF.size();
  }
  if (!has_date) size += kDate.size() + date.size() + kCRLF.size();
  size += extra.size() + connection.size() + kCRLF.size();
  std::string& h = out_;
  const size_t start = h.size();
  h.resize(start + size);
  char* w = h.data() + start;
  auto put = [&w](std::string_view piece) {
    // An empty piece may have no data at all, which memcpy must not see.
    if (piece.empty()) return;
    std::memcpy(w, piece.data(), piece.size());
    w += piece.size();
  };
  put(kVersion);
  put(std::string_view(code, code_len));
  put(reason);
  put(kCRLF);
  for (size_t i = 0; i < nh_; ++i) {
    const auto& [k, v] = headers_[i];
    put(k);
    put(kColon);
    char* value = w;
    put(v);
    // Line breaks in a value would start a header of their own.
    if (std::memchr(value, '\r', v.size()) != nullptr || std::memchr(value, '\n', v.size()) != nullptr) {
      for (char* c = value; c != w; ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
      }
    }
    put(kCRLF);
  }
  if (!has_date) {
    put(kDate);
    put(date);
    put(kCRLF);
  }
  put(extra);
  put(connection);
  put(kCRLF);
}

void ReplyWriter::RemoveHeaderRaw(std::string_view name) {
  for (size_t i = 0; i < nh_;) {
    if (base::EqualFoldASCII(headers_[i].first, name)) {
      EraseHeader(i);
    } else {
      ++i;
    }
  }
}

void ReplyWriter::AppendHeader(std::string_view name, std::string_view value) {
  if (nh_ == headers_.size()) headers_.emplace_back();
  auto& h = headers_[nh_++];
  // The entry's name from an earlier reply is often this one already: a
  // name equal to a canonical spelling is canonical itself.
  if (std::string_view(h.first) != name) base::CanonicalHeaderKeyInto(h.first, name);
  h.second.assign(value.data(), value.size());
}

// Removes entry i, keeping the order of the others.
void ReplyWriter::EraseHeader(size_t i) {
  std::rotate(headers_.begin() + static_cast<std::ptrdiff_t>(i),
              headers_.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              headers_.begin() + static_cast<std::ptrdiff_t>(nh_));
  --nh_;
}

void WriteRefusal(ConnIo& conn, std::string_view status_and_text, std::string_view body) {
  std::string msg = "HTTP/1.1 ";
  msg.append(status_and_text);
  msg.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  msg.append(body.empty() ? status_and_text : body);
  conn.SetWriteDeadline(DeadlineAfter(1000));
  // Best effort: the connection closes after a refusal either way.
  (void)conn.Write(msg);
}

}  // namespace web
