// JWTEncDec: session tokens as compact JSON Web Tokens signed with HS256.
//
// Token bytes: base64url (no padding) of the fixed header object
// {"Typ":"JWT","Alg":"HS256","Cty":""}, ".", base64url of the claims object
// (members in ascending byte order, "iat" an integer, every other claim a
// string), ".", base64url of HMAC-SHA-256 over the first two segments.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "src/cryptoutil/token.h"
#include "src/errors/error.h"
#include "stratum/icfg.h"

namespace cryptoutil::jwt {

// The header segment every token starts with.
inline constexpr std::string_view kHeaderSegment = "eyJUeXAiOiJKV1QiLCJBbGciOiJIUzI1NiIsIkN0eSI6IiJ9";

extern const errors::Error ErrMalformedToken;     // "malformed token"
extern const errors::Error ErrInvalidSignature;   // "signature is invalid"
extern const errors::Error ErrIncorrectClaim;     // "incorrect JWT claim"

class JWTEncDec : public ITokenEncDec {
 public:
  explicit JWTEncDec(std::string secret);

  // Errors: "fail to compute HMAC-SHA256: ..." from the crypto library.
  std::pair<std::string, errors::Error> ToToken(const Claims& claims) const override;
  // Errors: ErrMalformedToken without three segments; ToToken's;
  // ErrInvalidSignature; "unable to decode base64 payload: ..." and "unable
  // to unmarshal payload json: ..." for a bad payload; "claim (name) doesn't
  // exist" for a wanted claim that is absent, ErrIncorrectClaim for one that
  // is no text. A token that passed is remembered by the calling thread
  // (a few of them, with the names asked for), so that a connection's
  // next requests with the same cookie skip the signature and the parse.
  std::pair<Claims, errors::Error> FromToken(const std::string& token, Claims wanted) const override;

  // ToToken with a given issue time instead of the clock. Errors: ToToken's.
  std::pair<std::string, errors::Error> ToTokenAt(const Claims& claims, int64_t iat) const;

 private:
  std::pair<std::string, errors::Error> sign(std::string_view signingInput) const;
  // FromToken without the thread's memory of tokens verified before.
  std::pair<Claims, errors::Error> verify(const std::string& token, Claims wanted) const;

  std::string alg_ = "HS256";
  std::string secret_;
  // HMAC state keyed once with the secret; each signature works on its own
  // copy, so concurrent calls share nothing mutable.
  struct KeyedMAC;
  std::shared_ptr<const KeyedMAC> keyed_;
  // Tells this encoder's verified tokens from another's (another secret).
  uint64_t id_;
};

// 32 bytes from the operating system's cryptographic random source.
// Errors: "fail to read random bytes: ..." from the crypto library.
std::pair<std::string, errors::Error> makeRandToken();

// The signing secret: ENV.TOKENSECRET when present and not empty; otherwise
// makeRandToken's bytes, announced with a warning line on standard output.
// Errors: makeRandToken's.
std::pair<std::string, errors::Error> SecretFromCfg(const stratum::ICfg& cfg);

}  // namespace cryptoutil::jwt
