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
  // Errors: a failure of the signing itself (the implementations name theirs).
  virtual std::pair<std::string, errors::Error> ToToken(const Claims& claims) const = 0;
  // Fills every key of `wanted` from the token's claims. Errors: a token
  // that is malformed, badly signed, or lacks a wanted claim.
  virtual std::pair<Claims, errors::Error> FromToken(const std::string& token, Claims wanted) const = 0;
};

}  // namespace cryptoutil
