#include "src/web/engine.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "src/base/clean_path.h"
#include "src/base/equal_fold.h"
#include "src/base/local_time.h"
#include "src/web/context_base.h"
#include "src/web/forwarded_prefix.h"
#include "src/web/line_writer.h"
#include "src/web/trace.h"
#include "src/web/util.h"

namespace web {

namespace {

// Atomic because request threads read the mode while another may set it. It starts as Debug, so
// SetMode has to be called before an Engine is built to silence the startup messages.
std::atomic<Mode> g_mode{Mode::Debug};

constexpr const char* kTag = "[WEB]";
constexpr const char* kDebugTag = "[WEB-debug]";

// Writes all of `s` with as few write(2) calls as the kernel allows (one, in
// practice), so lines of concurrent requests never interleave.
void WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      // An interrupted call is simply repeated. Other errors drop the rest of the text without
      // telling the caller.
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void DebugPrint(const std::string& line) {
  if (GetMode() == Mode::Debug) WriteAll(1, std::string(kDebugTag) + " " + line);
}

std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base);
  std::string joined = ::base::CleanPath(std::string(base) + "/" + std::string(rel));
  if (rel.back() == '/' && joined.back() != '/') joined.push_back('/');
  return joined;
}

// "2006/01/02 - 15:04:05" in local time, made once a second per thread;
// the view is valid until the thread's next call.
std::string_view LocalStamp(std::chrono::system_clock::time_point tp) {
  thread_local time_t last = -1;
  thread_local char text[64];
  thread_local size_t len = 0;
  time_t t = std::chrono::system_clock::to_time_t(tp);
  if (t != last) {
    base::LocalFields tm;  // not localtime_r: see src/base/local_time.h
    base::LocalTime(t, tm);
    int n = std::snprintf(text, sizeof text, "%04lld/%02d/%02d - %02d:%02d:%02d", static_cast<long long>(tm.year),
                          tm.month, tm.day, tm.hour, tm.minute, tm.second);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    last = t;
  }
  return std::string_view(text, len);
}

// Codes outside 200 to 499 share the last colour, 1xx as well as 5xx. The caller has to write the
// reset sequence afterwards.
const char* StatusColour(int code) {
  if (code >= 200 && code < 300) return "\033[97;42m";
  if (code >= 300 && code < 400) return "\033[90;47m";
  if (code >= 400 && code < 500) return "\033[90;43m";
  return "\033[97;41m";
}

const char* MethodColour(const std::string& m) {
  if (m == "GET") return "\033[97;44m";
  if (m == "POST") return "\033[97;46m";
  if (m == "PUT") return "\033[90;43m";
  if (m == "DELETE") return "\033[97;41m";
  if (m == "PATCH") return "\033[97;42m";
  if (m == "HEAD") return "\033[97;45m";
  if (m == "OPTIONS") return "\033[90;47m";
  return "\033[0m";
}

// The request for a fault report, a line per header; the target and the
// values are the client's, escaped as in the access log.
std::string RequestDump(const ContextBase& c) {
  std::string out = c.Method() + " " + Escaped(c.RequestURI()) + "\n";
  for (const auto& [k, v] : c.RequestHeaders()) {
    bool secret = base::EqualFoldASCII(k, "Authorization") || base::EqualFoldASCII(k, "Cookie");
    out += Escaped(k) + ": " + (secret ? std::string("*") : Escaped(v)) + "\n";
  }
  return out;
}

}  // namespace

void SetMode(Mode m) { g_mode.store(m); }
Mode GetMode() { return g_mode.load(); }

// ---- groups and routes ----

RouterGroup RouterGroup::Group(std::string_view relative_path) const {
  // The new group gets a copy of the handlers, so a later Use on the parent does not reach it, nor
  // does its own Use change the parent.
  return RouterGroup(engine_, JoinPaths(base_, relative_path), handlers_);
}

void RouterGroup::Use(NamedHandler mw) { handlers_.push_back(std::move(mw)); }

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, NamedHandler h,
                         uint64_t body_limit) {
  std::vector<NamedHandler> chain = handlers_;
  chain.push_back(std::move(h));
  engine_->AddRoute(std::string(method), JoinPaths(base_, relative_path), std::move(chain), body_limit);
}

void RouterGroup::HandlePrefix(std::string_view method, std::string_view prefix, NamedHandler h,
                               uint64_t body_limit) {
  std::vector<NamedHandler> chain = handlers_;
  chain.push_back(std::move(h));
  std::string full = JoinPaths(base_, prefix);
  if (full.empty() || full.back() != '/') full.push_back('/');
  engine_->AddPrefixRoute(std::string(method), std::move(full), std::move(chain), body_limit);
}

Engine::Engine() : RouterGroup(this, "/", {}) {
  DebugPrint("[WARNING] Running in \"debug\" mode. Switch to \"release\" mode in production.\n");
}

// Logger is attached first and so encloses Recovery. A throwing handler is caught and its status
// settled inside Logger's Next call, which then returns normally; in the other order the exception
// would skip the log line.
std::shared_ptr<Engine> Engine::Default() {
  DebugPrint("[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n");
  auto e = std::make_shared<Engine>();
  e->Use(Logger());
  e->Use(Recovery());
  return e;
}

void Engine::Use(NamedHandler mw) {
  handlers_.push_back(mw);
  // Unmatched requests run this copy, so it is renewed with each added middleware and they too are
  // logged and guarded.
  no_route_ = handlers_;
}

void Engine::AddRoute(std::string method, std::string path, Chain chain, uint64_t body_limit) {
  if (path.empty() || path[0] != '/') throw std::logic_error("path must begin with '/'");
  auto& tree = trees_[method];
  if (tree.count(path) != 0) {
    throw std::logic_error("handlers are already registered for path '" + path + "'");
  }
  RouteInfo info{method, path, chain.empty() ? "" : chain.back().name, chain.size()};
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)\n", method.c_str(),
                path.c_str(), info.handler.c_str(), info.handlers);
  DebugPrint(line);
  tree.emplace(path, std::make_shared<const Route>(Route{std::move(chain), body_limit}));
  routes_.push_back(std::move(info));
}

void Engine::AddPrefixRoute(std::string method, std::string prefix, Chain chain, uint64_t body_limit) {
  if (prefix.size() < 2 || prefix[0] != '/') throw std::logic_error("prefix must begin with '/' and name a folder");
  for (const PrefixRoute& p : prefixes_) {
    if (p.method == method && p.prefix == prefix) {
      throw std::logic_error("handlers are already registered for prefix '" + prefix + "'");
    }
  }
  RouteInfo info{method, prefix + "*", chain.empty() ? "" : chain.back().name, chain.size()};
  char line[512];
  std::snprintf(line, sizeof line, "%-6s %-25s --> %s (%zu handlers)\n", method.c_str(),
                info.path.c_str(), info.handler.c_str(), info.handlers);
  DebugPrint(line);
  PrefixRoute pr{std::move(method), std::move(prefix),
                 std::make_shared<const Route>(Route{std::move(chain), body_limit})};
  // Longest prefix first; of one prefix, a named method before "*".
  auto before = [](const PrefixRoute& a, const PrefixRoute& b) {
    if (a.prefix.size() != b.prefix.size()) return a.prefix.size() > b.prefix.size();
    return a.method != "*" && b.method == "*";
  };
  prefixes_.insert(std::upper_bound(prefixes_.begin(), prefixes_.end(), pr, before), std::move(pr));
  routes_.push_back(std::move(info));
}

const Engine::Route* Engine::FindPrefix(const std::string& method, const std::string& path) const {
  for (const PrefixRoute& p : prefixes_) {
    if (p.method != "*" && p.method != method) continue;
    const std::string_view folder(p.prefix.data(), p.prefix.size() - 1);
    if (path.starts_with(p.prefix) || path == folder) return p.route.get();
  }
  return nullptr;
}

void Engine::RunRoute(ContextBase& c, const Route& r) const {
  c.SetBodyLimit(r.body_limit);
  c.SetHandlers(&r.chain);
  c.Next();
  c.WriteHeaderNow();
}

std::vector<RouteInfo> Engine::Routes() const { return routes_; }

void Engine::Serve(ContextBase& c) const {
  const std::string& method = c.Method();
  const std::string& path = c.Path();
  auto t = trees_.find(method);
  if (t != trees_.end()) {
    auto r = t->second.find(path);
    if (r != t->second.end()) return RunRoute(c, *r->second);
  }
  if (!prefixes_.empty()) {
    if (const Route* r = FindPrefix(method, path)) return RunRoute(c, *r);
  }
  if (t != trees_.end()) {
    if (method != "CONNECT" && path != "/") {
      bool tsr = false;
      if (path.size() > 1 && path.back() == '/') {
        tsr = t->second.count(path.substr(0, path.size() - 1)) != 0;
      } else {
        tsr = t->second.count(path + "/") != 0;
      }
      if (tsr) {
        RedirectTrailingSlash(c);
        return;
      }
    }
  }
  // No route: the engine middleware run with 404 preset; no handler wants
  // a body here.
  c.SetBodyLimit(0);
  c.SetHandlers(&no_route_);
  c.Status(404);
  c.Next();
  if (c.Written()) return;
  if (c.StatusCode() == 404) {
    c.SetHeader("Content-Type", "text/plain");
    constexpr std::string_view kMsg = "404 page not found";
    c.SetHeader("Content-Length", std::to_string(kMsg.size()));
    // Broken here, not left to the context: ContextBase::WriteBody does not
    // promise to break a reply whose write failed (ReplyWriter's does).
    if (c.WriteBody(kMsg)) c.BreakReply();
    return;
  }
  c.WriteHeaderNow();
}

void Engine::RedirectTrailingSlash(ContextBase& c) const {
  std::string p = c.Path();
  // A relative prefix is kept as it always was: the Location below is then
  // resolved against the request's folder.
  std::string prefix = CleanForwardedPrefix(c.GetHeader("X-Forwarded-Prefix"));
  if (!prefix.empty()) p = prefix + "/" + p;
  std::string target = p + "/";
  if (p.size() > 1 && p.back() == '/') target = p.substr(0, p.size() - 1);
  // The Location is cleaned like any local redirect, keeping a trailing
  // slash; a relative one is made absolute.
  bool trailing = !target.empty() && target.back() == '/';
  if (target.empty() || target[0] != '/') {
    const std::string& old = c.Path();
    target = old.substr(0, old.rfind('/') + 1) + target;
  }
  std::string loc = base::CleanPath(target);
  if (trailing && loc.back() != '/') loc.push_back('/');
  loc = PathEscape(loc);
  if (!c.RawQuery().empty()) loc += "?" + c.RawQuery();
  int code = c.Method() == "GET" ? 301 : 307;
  c.SetHeader("Location", loc);
  if (c.Method() == "GET" || c.Method() == "HEAD") {
    std::string esc;
    for (char ch : loc) {
      switch (ch) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc.push_back(ch);
      }
    }
    std::string body = "<a href=\"" + esc + "\">" +
                       (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n";
    c.Data(code, "text/html; charset=utf-8", body);
    return;
  }
  c.Status(code);
  c.WriteHeaderNow();
}

// ---- access log ----

NamedHandler Logger() {
  const char* term = std::getenv("TERM");
  // An unset TERM still allows colour on a terminal; only the value "dumb" turns it off.
  bool colour = isatty(1) == 1 && !(term != nullptr && std::strcmp(term, "dumb") == 0);
  return LoggerTo(1, colour);
}

NamedHandler LoggerTo(int fd, bool colour) {
  // Lines go out in batches from one writer thread: a write(2) per line
  // was a tenth of the time of a small request.
  auto out = std::make_shared<LineWriter>(fd);
  return {"web.Logger", [out, colour](Context& ctx) {
            auto start = std::chrono::steady_clock::now();
            ctx.Next();
            auto end_wall = std::chrono::system_clock::now();
            int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - start)
                             .count();
            constexpr int64_t kMinute = 60LL * 1000 * 1000 * 1000;
            if (ns > kMinute) ns -= ns % (1000LL * 1000 * 1000);
            auto& c = static_cast<const ContextBase&>(ctx);
            int code = c.StatusCode();
            // One buffer per thread: a line is built without allocating and
            // handed over whole.
            thread_local std::string line;
            line.clear();
            line += kTag;
            line += ' ';
            line += LocalStamp(end_wall);
            line += " |";
            if (colour) line += StatusColour(code);
            if (code >= 0 && code <= 999) {
              char num[5] = {' ', ' ', ' ', ' ', ' '};
              num[3] = static_cast<char>('0' + code % 10);
              if (code >= 10) num[2] = static_cast<char>('0' + code / 10 % 10);
              if (code >= 100) num[1] = static_cast<char>('0' + code / 100);
              line.append(num, 5);
            } else {
              char num[16];
              int n = std::snprintf(num, sizeof num, " %3d ", code);
              line.append(num, static_cast<size_t>(n));
            }
            if (colour) line += "\033[0m";
            line += "| ";
            AppendPadded(line, FormatDuration(ns), 13, false);
            line += " | ";
            size_t ip_at = line.size();
            // The address may come from a forwarding header: client input.
            thread_local std::string ip;
            ip.clear();
            c.AppendClientIP(ip);
            AppendEscaped(line, ip);
            size_t ip_cps = 0;
            for (size_t i = ip_at; i < line.size(); ++i) {
              if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++ip_cps;
            }
            if (ip_cps < 15) line.insert(ip_at, 15 - ip_cps, ' ');
            line += " |";
            if (colour) line += MethodColour(c.Method());
            line += ' ';
            AppendPadded(line, c.Method(), 7, true);
            line += ' ';
            if (colour) line += "\033[0m";
            line += ' ';
            if (c.RawQuery().empty()) {
              AppendQuoted(line, c.Path());
            } else {
              thread_local std::string path;
              path.assign(c.Path());
              path += '?';
              path += c.RawQuery();
              AppendQuoted(line, path);
            }
            line += '\n';
            int n = 0;
            for (const auto& [err, kind] : c.Errors()) {
              if (kind != ErrorKind::Private) continue;
              char head[32];
              std::snprintf(head, sizeof head, "Error #%02d: ", ++n);
              line += head;
              // Error texts may hold decoded client input (a path with
              // %0a): escaped, so that none can start a line of its own.
              AppendEscaped(line, err.Message());
              line += '\n';
            }
            out->Put(line);
            // A rare huge line should not stay with the thread.
            if (line.capacity() > 64 * 1024) std::string().swap(line);
          }};
}

// ---- panic guard ----

NamedHandler Recovery() { return RecoveryTo(2); }

NamedHandler RecoveryTo(int fd) {
  return {"web.Recovery", [fd](Context& ctx) {
            auto& c = static_cast<ContextBase&>(ctx);
            std::string what;
            bool broken = false;
            Error broken_err;
            try {
              c.Next();
              return;
            } catch (const BodyCut&) {
              // No request to answer: nothing to report either.
              throw;
            } catch (const WriteFault& f) {
              broken = true;
              broken_err = f.error();
            } catch (const std::exception& e) {
              what = e.what();
            } catch (...) {
              what = "unknown fault";
            }
            std::string stamp(LocalStamp(std::chrono::system_clock::now()));
            std::string report;
            if (broken) {
              report = "[Recovery] " + stamp + " broken connection: " + Escaped(broken_err.Message()) + "\n";
              if (GetMode() == Mode::Debug) report += RequestDump(c);
              WriteAll(fd, report);
              c.AddError(broken_err);
              c.BreakReply();
              c.Abort();
              return;
            }
            std::string trace = LastThrowTrace();
            report = "[Recovery] " + stamp + " panic recovered:\n";
            if (GetMode() == Mode::Debug) report += RequestDump(c);
            // A fault's text may quote client input; the trace holds only
            // the program's own frames.
            report += Escaped(what) + "\n" + trace;
            WriteAll(fd, report);
            if (c.Written()) {
              // Part of the reply is out: the rest cannot be trusted.
              c.BreakReply();
              c.Abort();
              return;
            }
            c.RemoveReplyHeader("Content-Length");
            c.AbortWithStatus(500);
          }};
}

}  // namespace web
