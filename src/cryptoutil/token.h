// ITokenEncDec makes signed session tokens from text claims and reads the
// wanted claims back from one.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "src/errors/error.h"

namespace cryptoutil {

using Claims = std::map<std::string, std::string>;

class ITokenEncDec {
 public:
  virtual ~ITokenEncDec() = default;
  virtual std::pair<std::string, errors::Error> ToToken(const Claims& claims) const = 0;
  // Fills every key of `wanted` from the token's claims.
  virtual std::pair<Claims, errors::Error> FromToken(const std::string& token, Claims wanted) const = 0;
};

}  // namespace cryptoutil
