#include "src/shares/unlock.h"

#include <charconv>

namespace shares {

std::pair<std::string, errors::Error> MakeGrant(const cryptoutil::ITokenEncDec& codec, const std::string& id,
                                                const std::string& grant, int64_t now) {
  return codec.ToToken({{"share", id}, {"grant", grant}, {"expire", std::to_string(now + CookieTTL)}});
}

bool HasGrant(const cryptoutil::ITokenEncDec& codec, const std::string& token, const std::string& id,
              const std::string& grant, int64_t now) {
  if (token.empty()) return false;
  auto [claims, err] = codec.FromToken(token, {{"share", ""}, {"grant", ""}, {"expire", ""}});
  if (err || claims["share"] != id || claims["grant"] != grant) return false;
  const std::string& exp = claims["expire"];
  int64_t expire = 0;
  auto r = std::from_chars(exp.data(), exp.data() + exp.size(), expire);
  return r.ec == std::errc() && r.ptr == exp.data() + exp.size() && now < expire;
}

std::string CookiePath(const std::string& id) { return "/v1/s/" + id; }

}  // namespace shares
