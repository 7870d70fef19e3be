// The signed cookies of share links, made with the server's token codec
// (the administrator's session uses the same codec with other claims, so
// neither kind of token passes for the other):
//
//   UnlockCookie   the link was unlocked with its password: claims "share"
//                  (the id), "grant" = "unlock" and "expire"
//   MarkerCookie   this client's download of one entry of the link was
//                  counted: claims "share", "grant" = "dl:<entry>", "expire"
//
// Both are scoped to the link's API path ("/v1/s/<id>"), HttpOnly,
// SameSite=Lax and live at most CookieTTL seconds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "src/cryptoutil/token.h"
#include "src/errors/error.h"

namespace shares {

inline constexpr const char* UnlockCookie = "fdshare";
inline constexpr const char* MarkerCookie = "fddl";
inline constexpr int64_t CookieTTL = 24 * 60 * 60;

// The token for link `id` and `grant`, valid until now + CookieTTL.
// Errors: the codec's.
std::pair<std::string, errors::Error> MakeGrant(const cryptoutil::ITokenEncDec& codec, const std::string& id,
                                                const std::string& grant, int64_t now);
// Whether `token` is a valid, unexpired grant of `grant` for link `id`.
bool HasGrant(const cryptoutil::ITokenEncDec& codec, const std::string& token, const std::string& id,
              const std::string& grant, int64_t now);

// The cookie path of link `id`: "/v1/s/<id>".
std::string CookiePath(const std::string& id);

}  // namespace shares
