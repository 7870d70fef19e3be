#include "src/webdav/paths.h"

#include "src/base/clean_path.h"
#include "src/base/equal_fold.h"

namespace webdav::paths {

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Unreserved characters and the sub-delimiters that are safe inside one
// path element stay as they are; everything else (UTF-8 bytes too) is
// escaped, so clients of any kind read the href back to the same name.
bool keepInHref(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsHiddenName(std::string_view name) { return name.starts_with(kTempPrefix); }

std::optional<std::string> FromRequestPath(std::string_view decoded) {
  if (!decoded.starts_with(kMount)) return std::nullopt;
  std::string_view rest = decoded.substr(kMount.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  if (rest.find('\0') != std::string_view::npos) return std::nullopt;
  std::string clean = base::CleanPath("/" + std::string(rest));
  for (size_t at = 1; at < clean.size();) {
    size_t end = clean.find('/', at);
    if (end == std::string::npos) end = clean.size();
    if (IsHiddenName(std::string_view(clean).substr(at, end - at))) return std::nullopt;
    at = end + 1;
  }
  return clean;
}

std::string FsPath(const std::string& client) { return base::JoinPath("files", client); }

std::string Href(const std::string& client, bool collection, std::string_view prefix) {
  static const char* hex = "0123456789ABCDEF";
  std::string out(prefix);
  out += kMount;
  for (unsigned char c : client) {
    if (c == '/' || keepInHref(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  if (collection && out.back() != '/') out += '/';
  return out;
}

std::string Parent(const std::string& client) {
  size_t at = client.rfind('/');
  if (at == std::string::npos || at == 0) return "/";
  return client.substr(0, at);
}

std::string BaseName(const std::string& client) {
  size_t at = client.rfind('/');
  return at == std::string::npos ? client : client.substr(at + 1);
}

bool IsInside(const std::string& p, const std::string& root) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Dest ParseDestination(std::string_view header, std::string_view host, std::string_view forwarded_host,
                      std::string_view prefix) {
  Dest d;
  std::string_view path = header;
  size_t scheme = header.find("://");
  if (scheme != std::string_view::npos) {
    std::string_view rest = header.substr(scheme + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    // Only whether the URL names this server matters here: the path is
    // confined to the tree whatever the header says.
    if (!base::EqualFoldASCII(authority, host) &&
        (forwarded_host.empty() || !base::EqualFoldASCII(authority, forwarded_host))) {
      d.kind = DestKind::Foreign;
      return d;
    }
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (path.empty() || path[0] != '/') {
    return d;
  }
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  auto decoded = PercentDecode(path);
  if (!decoded) return d;
  if (!prefix.empty()) {
    if (!decoded->starts_with(prefix) || (decoded->size() > prefix.size() && (*decoded)[prefix.size()] != '/')) {
      d.kind = DestKind::Foreign;
      return d;
    }
    decoded->erase(0, prefix.size());
  }
  auto client = FromRequestPath(*decoded);
  if (!client) {
    d.kind = decoded->starts_with(kMount) ? DestKind::Bad : DestKind::Foreign;
    return d;
  }
  d.kind = DestKind::Ok;
  d.client = *client;
  return d;
}

}  // namespace webdav::paths
