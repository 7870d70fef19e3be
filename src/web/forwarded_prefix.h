// The sub-path a reverse proxy serves this server under, as it names it in
// X-Forwarded-Prefix: the proxy strips it from the paths it passes on, so
// whatever the server writes for the client to request again (redirects,
// the session cookie's path, WebDAV hrefs, tus upload URLs) carries it in
// front.
#pragma once

#include <string>
#include <string_view>

namespace web {

class Context;

// The header value cleaned (base::CleanPath), kept to the characters
// a-z A-Z 0-9 "-" "/", doubled "/" folded and no trailing "/": "/files" for
// "/files/", "" for "", "/" or a value with nothing safe in it. A value
// without a leading "/" stays relative ("files"). Never fails.
std::string CleanForwardedPrefix(std::string_view header);

// The request's prefix for URLs it hands back: CleanForwardedPrefix of its
// X-Forwarded-Prefix when that is absolute ("/files"), "" without the
// header or for a relative value (which names no place on the host). Never
// fails.
std::string ForwardedPrefix(const Context& c);

}  // namespace web
