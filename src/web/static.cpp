// The client-file handler: files below a root directory, with content types,
// conditional requests and byte ranges (past byteranges::RangeBudget, the
// whole file). Never lists a directory, never serves anything outside the
// root: names are cleaned so that ".." stops at the root, and opened below
// it (base::OpenBeneath) so that a symbolic link is followed only while it
// stays inside. A name whose link leads out is treated as missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <random>

#include "byteranges/range_budget.h"
#include "src/base/clean_path.h"
#include "src/base/http_space.h"
#include "src/base/open_beneath.h"
#include "src/base/unique_fd.h"
#include "src/sniff/sniff.h"
#include "src/web/context_base.h"
#include "src/web/engine.h"
#include "src/web/static_cache.h"
#include "src/web/util.h"

namespace web {

namespace {

// Last segment of a path, trailing slashes ignored: "/a/b/" gives "b", "/" stays "/", and an empty
// path gives ".".
std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return p.empty() ? "." : std::string(p);
}

// The target is relative, so the client resolves it against the address it asked for. The query
// string is carried over, or the redirect would lose it.
void LocalRedirect(ContextBase& c, std::string target) {
  if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
  c.SetHeader("Location", target);
  c.Status(301);
  c.WriteHeaderNow();
}

// Last-Modified may already be set from the file by the time an error is found; it has to go,
// since the body sent here is not the file.
void HTTPError(ContextBase& c, int code, std::string_view msg) {
  c.RemoveReplyHeader("Last-Modified");
  c.RemoveReplyHeader("Content-Type");
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(code, "text/plain; charset=utf-8", std::string(msg) + "\n");
}

// The whole text must be a number that fits. from_chars takes no leading "+", so one is dropped
// first. A minus sign gets through, which is why callers check the sign or the order themselves.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

struct Range {
  int64_t start, length;
};

enum class RangeResult { Ok, Invalid, NoOverlap };

// The satisfiable ranges of a Range value, clamped to the file, each
// counted in `budget`; once the budget is exceeded the rest is still
// checked (a malformed value stays Invalid) but no more ranges are kept.
RangeResult ParseRanges(std::string_view s, int64_t size, byteranges::RangeBudget& budget,
                        std::vector<Range>* out) {
  constexpr std::string_view kPrefix = "bytes=";
  if (s.substr(0, kPrefix.size()) != kPrefix) return RangeResult::Invalid;
  s.remove_prefix(kPrefix.size());
  bool no_overlap = false;
  bool satisfiable = false;
  auto keep = [&](const Range& r) {
    satisfiable = true;
    budget.Add(r.length);
    if (!budget.Exceeded()) out->push_back(r);
  };
  while (true) {
    size_t comma = s.find(',');
    std::string_view ra = base::TrimHTTPSpace(s.substr(0, comma));
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      std::string_view first = base::TrimHTTPSpace(ra.substr(0, dash)), last = base::TrimHTTPSpace(ra.substr(dash + 1));
      Range r{};
      if (first.empty()) {
        int64_t n;
        if (last.empty() || last[0] == '-' || !ParseInt64(last, &n) || n < 0) return RangeResult::Invalid;
        if (n > size) n = size;
        r.start = size - n;
        r.length = size - r.start;
        keep(r);
      } else {
        int64_t i;
        if (!ParseInt64(first, &i) || i < 0) return RangeResult::Invalid;
        if (i >= size) {
          no_overlap = true;
        } else {
          r.start = i;
          if (last.empty()) {
            r.length = size - r.start;
          } else {
            int64_t e;
            if (!ParseInt64(last, &e) || r.start > e) return RangeResult::Invalid;
            if (e >= size) e = size - 1;
            r.length = e - r.start + 1;
          }
          keep(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && !satisfiable) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

std::string ContentRange(const Range& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

// None means the header is missing, unreadable or does not apply, so the next check may decide.
// True and False say whether the condition the header states holds.
enum class Cond { None, True, False };

// The modification time is compared in whole seconds, as HTTP dates hold.
Cond IfModifiedSince(ContextBase& c, int64_t mtime) {
  if (c.Method() != "GET" && c.Method() != "HEAD") return Cond::None;
  std::string ims = c.GetHeader("If-Modified-Since");
  if (ims.empty()) return Cond::None;
  auto t = ParseHTTPDate(ims);
  if (!t) return Cond::None;
  // An equal time counts as unchanged, so a client that sends back our own Last-Modified gets a
  // 304.
  return mtime <= *t ? Cond::False : Cond::True;
}

Cond IfUnmodifiedSince(ContextBase& c, int64_t mtime) {
  std::string ius = c.GetHeader("If-Unmodified-Since");
  if (ius.empty()) return Cond::None;
  auto t = ParseHTTPDate(ius);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// Without entity tags only "*" can match.
Cond IfMatch(ContextBase& c) {
  std::string im = c.GetHeader("If-Match");
  if (im.empty()) return Cond::None;
  return base::TrimHTTPSpace(im) == "*" ? Cond::True : Cond::False;
}

Cond IfNoneMatch(ContextBase& c) {
  std::string inm = c.GetHeader("If-None-Match");
  if (inm.empty()) return Cond::None;
  return base::TrimHTTPSpace(inm) == "*" ? Cond::False : Cond::True;
}

// A 304 has no body, so the headers describing one are removed; Last-Modified stays.
void NotModified(ContextBase& c) {
  c.RemoveReplyHeader("Content-Type");
  c.RemoveReplyHeader("Content-Length");
  c.RemoveReplyHeader("Content-Encoding");
  c.Status(304);
  c.WriteHeaderNow();
}

// Sixty hex digits, within the 70 characters a multipart boundary may have. The generator belongs
// to the thread and needs no lock.
std::string Boundary() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string b;
  for (int i = 0; i < 60; ++i) b.push_back(hex[rng() & 0xF]);
  return b;
}

void ServeContent(ContextBase& c, const std::string& name, int fd, const struct stat& st) {
  int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec);
  int64_t size = static_cast<int64_t>(st.st_size);
  c.SetHeader("Last-Modified", HTTPDate(mtime));
  Cond ch = IfMatch(c);
  if (ch == Cond::None) ch = IfUnmodifiedSince(c, mtime);
  if (ch == Cond::False) {
    c.Status(412);
    c.WriteHeaderNow();
    return;
  }
  Cond nm = IfNoneMatch(c);
  if (nm == Cond::False) {
    if (c.Method() == "GET" || c.Method() == "HEAD") {
      NotModified(c);
    } else {
      c.Status(412);
      c.WriteHeaderNow();
    }
    return;
  }
  if (nm == Cond::None && IfModifiedSince(c, mtime) == Cond::False) {
    NotModified(c);
    return;
  }
  std::string range = c.GetHeader("Range");
  if (!range.empty()) {
    std::string ir = c.GetHeader("If-Range");
    if (!ir.empty() && (c.Method() == "GET" || c.Method() == "HEAD")) {
      auto t = ParseHTTPDate(ir);
      if (!t || *t != mtime) range.clear();
    }
  }

  std::string ctype = TypeByExtension(name);
  if (ctype.empty()) {
    char head[512];
    ssize_t n = ::pread(fd, head, sizeof head, 0);
    ctype = sniff::DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }

  std::vector<Range> ranges;
  if (!range.empty()) {
    byteranges::RangeBudget budget(size);
    switch (ParseRanges(range, size, budget, &ranges)) {
      case RangeResult::Ok: break;
      case RangeResult::NoOverlap:
        if (size == 0) {
          ranges.clear();
          break;
        }
        c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
        HTTPError(c, 416, "invalid range: failed to overlap");
        return;
      case RangeResult::Invalid:
        HTTPError(c, 416, "invalid range");
        return;
    }
    // Refusals above come first; ranges that would be served but ask for
    // more than the file (too many, or more bytes than it holds) get the
    // whole file once, as the download endpoint does.
    if (budget.Exceeded()) ranges.clear();
  }
  c.SetHeader("Accept-Ranges", "bytes");
  if (ranges.size() <= 1) {
    int code = 200;
    int64_t off = 0, len = size;
    if (ranges.size() == 1) {
      code = 206;
      off = ranges[0].start;
      len = ranges[0].length;
      c.SetHeader("Content-Range", ContentRange(ranges[0], size));
    }
    // Broken here, not left to the context: ContextBase's SendFile breaks a
    // reply whose write failed, but Context::SendFile does not promise it.
    if (c.SendFile(code, fd, off, len, ctype, {})) c.BreakReply();
    return;
  }
  // Several ranges: one multipart/byteranges body.
  std::string boundary = Boundary();
  std::vector<std::string> heads;
  int64_t total = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::string h = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " +
                    ContentRange(ranges[i], size) + "\r\nContent-Type: " + ctype + "\r\n\r\n";
    total += static_cast<int64_t>(h.size()) + ranges[i].length;
    heads.push_back(std::move(h));
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  total += static_cast<int64_t>(tail.size());
  c.Status(206);
  c.SetHeader("Content-Type", "multipart/byteranges; boundary=" + boundary);
  c.SetHeader("Content-Length", std::to_string(total));
  c.WriteHeaderNow();
  // Broken here too: WriteBody and WriteFileBody do not promise it either.
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (c.WriteBody(heads[i]) || c.WriteFileBody(fd, ranges[i].start, ranges[i].length)) {
      c.BreakReply();
      return;
    }
  }
  if (c.WriteBody(tail)) c.BreakReply();
}

class StaticHandler {
 public:
  StaticHandler(std::string prefix, std::string root) : prefix_(std::move(prefix)), root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    // Must follow the trimming, so that the root given here is the one the looked-up names begin
    // with.
    missing_ = std::make_unique<MissingNames>(root_);
  }

  void operator()(Context& ctx) const {
    auto& c = static_cast<ContextBase&>(ctx);
    const std::string& url = c.Path();
    if (url.compare(0, prefix_.size(), prefix_) != 0) return;
    std::string_view rest = std::string_view(url).substr(prefix_.size());
    if (rest.find('\0') != std::string_view::npos) return;
    // Cleaned as a rooted path: ".." never climbs above the root. Most
    // paths are clean already; the name is built in a buffer the thread
    // keeps, since nearly every request only looks and moves on.
    thread_local std::string name;
    name.assign(root_);
    size_t rel_at = name.size();
    name.push_back('/');
    name.append(rest);
    if (!IsCleanRooted(std::string_view(name).substr(rel_at))) {
      std::string rel = base::CleanPath(name.substr(rel_at));
      name.resize(rel_at);
      name.append(rel);
    }
    if (name.size() == rel_at + 1) name.resize(rel_at);  // "/": the root itself
    // A file placed below the root is served for every method instead of
    // the route, so every request asks; the names found missing are
    // remembered until the tree changes.
    if (missing_->KnownMissing(name)) return;
    uint64_t ticket = missing_->Ticket();
    // A name behind a link that leads out (EXDEV) goes on as a missing one
    // but is not remembered: the memory is off anyway while the tree holds
    // a link.
    auto missing = [&](int e) {
      if (e == ENOENT || e == ENOTDIR) missing_->RememberMissing(name, ticket);
    };
    base::UniqueFd root(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return missing(errno);
    const std::string rel = name.size() > rel_at + 1 ? name.substr(rel_at + 1) : std::string();
    struct stat st;
    {
      base::UniqueFd fd = base::OpenBeneath(root.Get(), rel, O_PATH);
      if (!fd || ::fstat(fd.Get(), &st) != 0) return missing(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      base::UniqueFd idx = base::OpenBeneath(root.Get(), indexOf(rel), O_PATH);
      if (!idx) return missing(errno);
    }
    Serve(c, url, root.Get(), rel);
    c.Abort();
  }

  // Whether base::CleanPath would give `p` (which begins with "/") back unchanged:
  // no empty, "." or ".." segment and no trailing slash (except "/").
  static bool IsCleanRooted(std::string_view p) {
    // `p` must not be empty, as back() below relies on it.
    if (p == "/") return true;
    if (p.back() == '/') return false;
    size_t i = 1;
    while (i <= p.size()) {
      size_t end = p.find('/', i);
      if (end == std::string_view::npos) end = p.size();
      std::string_view seg = p.substr(i, end - i);
      if (seg.empty() || seg == "." || seg == "..") return false;
      i = end + 1;
    }
    return true;
  }

 private:
  static std::string indexOf(const std::string& rel) { return rel.empty() ? "index.html" : rel + "/index.html"; }

  // Serves `rel`, below the root opened as `rootfd`.
  void Serve(ContextBase& c, const std::string& url, int rootfd, const std::string& rel) const {
    constexpr std::string_view kIndex = "/index.html";
    if (url.size() >= kIndex.size() && url.compare(url.size() - kIndex.size(), kIndex.size(), kIndex) == 0) {
      LocalRedirect(c, "./");
      return;
    }
    // Non-blocking, so that a FIFO is refused below instead of waiting in
    // open() for a writer; regular files read as before.
    base::UniqueFd f = base::OpenBeneath(rootfd, rel, O_RDONLY | O_NONBLOCK);
    if (!f) {
      int e = errno;
      // EXDEV: a link that leads out, as if nothing were there.
      if (e == ENOENT || e == ENOTDIR || e == EXDEV) HTTPError(c, 404, "404 page not found");
      else if (e == EACCES || e == EPERM) HTTPError(c, 403, "403 Forbidden");
      else HTTPError(c, 500, "500 Internal Server Error");
      return;
    }
    struct stat st;
    if (::fstat(f.Get(), &st) != 0) {
      HTTPError(c, 500, "500 Internal Server Error");
      return;
    }
    bool dir = S_ISDIR(st.st_mode);
    if (dir && url.back() != '/') {
      LocalRedirect(c, BaseName(url) + "/");
      return;
    }
    if (!dir && url.back() == '/') {
      LocalRedirect(c, "../" + BaseName(url));
      return;
    }
    std::string served = rel;
    if (dir) {
      served = indexOf(rel);
      base::UniqueFd idx = base::OpenBeneath(rootfd, served, O_RDONLY | O_NONBLOCK);
      struct stat ist;
      if (!idx || ::fstat(idx.Get(), &ist) != 0 || !S_ISREG(ist.st_mode)) {
        // No index file (any more): listings are never produced.
        HTTPError(c, 404, "404 page not found");
        return;
      }
      f = std::move(idx);
      st = ist;
    } else if (!S_ISREG(st.st_mode)) {
      HTTPError(c, 404, "404 page not found");
      return;
    }
    ServeContent(c, BaseName(served), f.Get(), st);
  }

  std::string prefix_;
  std::string root_;
  std::unique_ptr<MissingNames> missing_;
};

}  // namespace

// Looks at the last extension, in lower case: "a.tar.GZ" is matched as ".gz". A dot before the
// last slash belongs to a directory and does not count. An empty result makes ServeContent look at
// the content instead.
std::string TypeByExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  std::string ext(name.substr(dot));
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".wasm", "application/wasm"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "";
}

NamedHandler Static(std::string url_prefix, std::string root) {
  // Shared because the handler owns its MissingNames through a unique_ptr and cannot be copied;
  // copies of the lambda all use this one handler and its remembered names.
  auto h = std::make_shared<StaticHandler>(std::move(url_prefix), std::move(root));
  return {"web.Static", [h](Context& c) { (*h)(c); }};
}

}  // namespace web
