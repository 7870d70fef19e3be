// Names of resources as WebDAV sees them: client paths below /dav/, their
// storage paths, hrefs in replies and the Destination header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webdav::paths {

// Where the handler is mounted; "/dav/" is the client path "/".
inline constexpr std::string_view kMount = "/dav";

// The prefix of the temporary files PUT writes beside their target. Entries
// so named are never listed nor reachable by a request.
inline constexpr std::string_view kTempPrefix = ".ferrydock-put-";

bool IsHiddenName(std::string_view name);

// The clean client path ("/" or "/a/b", no trailing "/") of a decoded
// request path below the mount; nullopt when the path is not below it,
// holds a NUL or names a hidden entry.
std::optional<std::string> FromRequestPath(std::string_view decoded);

// The storage path of a client path (below "files").
std::string FsPath(const std::string& client);

// The href of a client path in a reply: `prefix` (the sub-path of a proxy
// in front, web::ForwardedPrefix; "" without one), the mount, each element
// percent-encoded, a trailing "/" for a collection.
std::string Href(const std::string& client, bool collection, std::string_view prefix);

// The folder holding a client path ("/" for "/" itself) and its last element.
std::string Parent(const std::string& client);
std::string BaseName(const std::string& client);

// Whether `p` is `root` or lies below it.
bool IsInside(const std::string& p, const std::string& root);

// The client path a Destination header (or an If header's tag) names: an
// absolute URI whose authority equals `host` (the request's Host) or
// `forwarded_host` (X-Forwarded-Host, set by a proxy in front that names
// the server otherwise; "" when absent), or an absolute path. Behind a
// proxy that serves the server under a sub-path, `prefix` (as in Href)
// starts the path, and a path without it lies outside the server.
// Result kind: ok, bad (not a URI of this form: 400), foreign (another
// server or outside the mount: 502).
enum class DestKind { Ok, Bad, Foreign };
struct Dest {
  DestKind kind = DestKind::Bad;
  std::string client;
};
Dest ParseDestination(std::string_view header, std::string_view host, std::string_view forwarded_host = "",
                      std::string_view prefix = "");

// Percent-decoding; nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view s);

}  // namespace webdav::paths
