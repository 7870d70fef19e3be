#include "src/handlers/singleuserhdr/same_origin.h"

#include <string>

#include "src/base/equal_fold.h"
#include "src/base/http_space.h"
#include "src/handlers/util/util.h"

namespace singleuserhdr {

const errors::Error ErrCrossOrigin = errors::Error::New("cross-origin request refused");

namespace {

// Scheme, host and port, as compared: scheme and host in lower case, the
// port filled in from the scheme's default (-1 when it has none).
struct Origin {
  std::string scheme;
  std::string host;
  int port = -1;
};

// The first entry of a comma-separated list: the one the proxy nearest to
// the client wrote.
std::string_view firstEntry(std::string_view s) { return base::TrimHTTPSpace(s.substr(0, s.find(','))); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return -1;
}

// Up to five digits, at most 65535; -1 otherwise.
int parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : -1;
}

bool isHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_' || c == '~' || c == '%';
}

bool isIPv6Char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// "host[:port]" with a host name, an IPv4 address or a bracketed IPv6
// address; port is -1 when not written (an empty port, "host:", counts as
// not written, as URL parsers read it).
bool parseHostPort(std::string_view text, std::string& host, int& port) {
  std::string_view h, rest;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close < 3) return false;
    for (char c : text.substr(1, close - 1)) {
      if (!isIPv6Char(c)) return false;
    }
    h = text.substr(0, close + 1);
    rest = text.substr(close + 1);
  } else {
    size_t colon = text.find(':');
    h = text.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    if (h.empty()) return false;
    for (char c : h) {
      if (!isHostNameChar(c)) return false;
    }
  }
  port = -1;
  if (!rest.empty()) {
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    if (!rest.empty() && (port = parsePort(rest)) < 0) return false;
  }
  host = lower(h);
  return true;
}

// A serialized origin, "scheme://host[:port]" and nothing more.
bool parseOrigin(std::string_view text, Origin& o) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view scheme = text.substr(0, sep);
  for (size_t i = 0; i < scheme.size(); ++i) {
    char c = scheme[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!(alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')))) return false;
  }
  o.scheme = lower(scheme);
  if (!parseHostPort(text.substr(sep + 3), o.host, o.port)) return false;
  if (o.port < 0) o.port = defaultPort(o.scheme);
  return true;
}

// The origin the request was sent to, as the browser addressed it.
bool targetOrigin(const OriginFacts& f, Origin& o) {
  std::string_view proto = firstEntry(f.forwardedProto);
  o.scheme = proto.empty() ? std::string("http") : lower(proto);
  std::string_view host = firstEntry(f.forwardedHost);
  if (host.empty()) host = base::TrimHTTPSpace(f.host);
  if (!parseHostPort(host, o.host, o.port)) return false;
  if (o.port < 0) {
    std::string_view fwdPort = firstEntry(f.forwardedPort);
    o.port = fwdPort.empty() ? defaultPort(o.scheme) : parsePort(fwdPort);
    if (!fwdPort.empty() && o.port < 0) return false;
  }
  return true;
}

bool isSafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

bool IsCrossOrigin(const OriginFacts& f) {
  if (isSafeMethod(f.method)) return false;
  // The browser's own verdict, where it gives one, decides: it knows where
  // it sent the request, while this server only infers that from Host and
  // what the proxies say (a proxy that rewrites Host and adds no
  // X-Forwarded-Host would otherwise make every same-origin write look
  // foreign). Origin is compared only for browsers that send no verdict.
  std::string_view site = base::TrimHTTPSpace(f.fetchSite);
  if (!site.empty()) return !base::EqualFoldASCII(site, "same-origin") && !base::EqualFoldASCII(site, "none");
  std::string_view origin = base::TrimHTTPSpace(f.origin);
  if (origin.empty()) return false;
  // "null" (an opaque origin: a sandboxed frame, a file, a redirect across
  // origins) and anything unreadable match no target.
  Origin from, to;
  if (!parseOrigin(origin, from) || !targetOrigin(f, to)) return true;
  return from.scheme != to.scheme || from.host != to.host || from.port != to.port;
}

bool RefuseCrossOrigin(web::Context& ctx) {
  if (isSafeMethod(ctx.Method())) return false;
  const std::string origin = ctx.GetHeader("Origin"), site = ctx.GetHeader("Sec-Fetch-Site"),
                    host = ctx.GetHeader("Host"), fwdHost = ctx.GetHeader("X-Forwarded-Host"),
                    fwdProto = ctx.GetHeader("X-Forwarded-Proto"), fwdPort = ctx.GetHeader("X-Forwarded-Port");
  if (!IsCrossOrigin({ctx.Method(), origin, site, host, fwdHost, fwdProto, fwdPort})) return false;
  ctx.Abort();
  ctx.JSON(util::ErrResp(ctx, 403, ErrCrossOrigin));
  return true;
}

}  // namespace singleuserhdr
