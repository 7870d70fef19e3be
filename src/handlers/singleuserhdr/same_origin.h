// The same-origin check of access control. SameSite=Lax keeps the session
// cookie from other sites, but a page served from another port of the same
// host is the same site: its form posts and fetches carry the cookie. So a
// state-changing request (any method but GET, HEAD and OPTIONS) is refused
// when the browser says it comes from elsewhere:
//
//  - its Sec-Fetch-Site header is present and neither "same-origin" nor
//    "none" (where the browser gives this verdict, it alone decides);
//  - or, without Sec-Fetch-Site, its Origin header names another origin
//    than the one the request was sent to: scheme, host and port of the
//    Host header, or, behind a proxy, of X-Forwarded-Host (with
//    X-Forwarded-Proto and X-Forwarded-Port; the first entry of each, as the
//    client-facing proxy wrote it). Without X-Forwarded-Proto the scheme is
//    http, the only one this server speaks.
//
// Requests with neither header (scripts, curl) pass. A page cannot set
// Sec-Fetch-Site or Origin, nor the X-Forwarded-* headers of a cross-origin
// request (they would need a CORS preflight, which this server never
// grants), so none of them can be forged by the page being defended against.
#pragma once

#include <string_view>

#include "src/errors/error.h"
#include "src/web/context.h"

namespace singleuserhdr {

extern const errors::Error ErrCrossOrigin;  // "cross-origin request refused"

// What the check reads of a request; an absent header is empty.
struct OriginFacts {
  std::string_view method = {};
  std::string_view origin = {};
  std::string_view fetchSite = {};  // Sec-Fetch-Site
  std::string_view host = {};
  std::string_view forwardedHost = {};
  std::string_view forwardedProto = {};
  std::string_view forwardedPort = {};
};

// Whether the request must be refused as a cross-origin one.
bool IsCrossOrigin(const OriginFacts& f);

// Refuses a cross-origin request: aborts the chain and answers 403 with
// ErrCrossOrigin in the error envelope. Returns whether it did.
bool RefuseCrossOrigin(web::Context& ctx);

}  // namespace singleuserhdr
