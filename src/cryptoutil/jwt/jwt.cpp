#include "src/cryptoutil/jwt/jwt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "src/base64/base64.h"
#include "src/json/read.h"
#include "src/json/write.h"

namespace cryptoutil::jwt {

const errors::Error ErrMalformedToken = errors::Error::New("malformed token");
const errors::Error ErrInvalidSignature = errors::Error::New("signature is invalid");
const errors::Error ErrIncorrectClaim = errors::Error::New("incorrect JWT claim");

namespace {

constexpr size_t kMACLen = 32;
// Claim sets are flat, and a parsed value is freed by one nested call per
// level: a payload nested deeper than this is refused while parsing.
constexpr size_t kMaxPayloadDepth = 32;

errors::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string msg(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return errors::Error::New(std::move(msg));
}

// A JSON string literal. Bytes that are not valid UTF-8 become U+FFFD so
// the payload is always valid JSON and reads back; no HTML escapes, and
// "\b", "\f" in their \u00XX form, as tokens have always been written.
void appendJSONString(std::string& out, std::string_view s) {
  json::AppendString(out, s, false, json::StringEscapes::kMinimal);
}

std::string payloadJSON(const Claims& claims, int64_t iat) {
  // Claims are already in ascending byte order (std::string compares as
  // unsigned bytes); the integer "iat" joins at its place unless a caller
  // claim of that name replaces it.
  std::string out = "{";
  bool iatDone = false;
  auto member = [&out](std::string_view name) {
    if (out.size() > 1) out.push_back(',');
    appendJSONString(out, name);
    out.push_back(':');
  };
  for (const auto& [name, value] : claims) {
    if (!iatDone && name >= "iat") {
      if (name != "iat") {
        member("iat");
        out += std::to_string(iat);
      }
      iatDone = true;
    }
    member(name);
    appendJSONString(out, value);
  }
  if (!iatDone) {
    member("iat");
    out += std::to_string(iat);
  }
  out.push_back('}');
  return out;
}

}  // namespace

struct JWTEncDec::KeyedMAC {
  EVP_MAC* mac = nullptr;
  EVP_MAC_CTX* ctx = nullptr;  // keyed, never updated: only copied
  ~KeyedMAC() {
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
  }
};

namespace {

std::atomic<uint64_t> g_next_encoder{1};

// Tokens this thread verified lately, with what they gave: a connection
// sends its cookie with every request, and checking the signature again
// (and parsing the payload) was half of a small authenticated request.
// Only tokens that passed are kept, keyed by the encoder (its secret) and
// what was asked of them; the answer does not depend on anything else.
struct Verified {
  uint64_t encoder = 0;
  std::string token;
  Claims claims;  // the names asked for, with their values
};
constexpr size_t kVerifiedPerThread = 4;
// Longer tokens are checked every time: no thread holds much for them.
constexpr size_t kMaxVerifiedToken = 2048;

struct VerifiedTokens {
  Verified slots[kVerifiedPerThread];
  size_t next = 0;  // the slot to fill next
};

VerifiedTokens& ThreadVerified() {
  thread_local VerifiedTokens v;
  return v;
}

// Whether two claim sets ask for the same names (the values of the wanted
// ones are overwritten: the answer depends on the names alone).
bool SameNames(const Claims& a, const Claims& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first) return false;
  }
  return true;
}

// Compared in constant time for tokens of one length, as the signature is.
bool SameToken(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

JWTEncDec::JWTEncDec(std::string secret)
    : secret_(std::move(secret)), id_(g_next_encoder.fetch_add(1, std::memory_order_relaxed)) {
  // Fetching the algorithm and keying it costs more than hashing a token;
  // do it once. On failure sign() falls back to the one-shot HMAC().
  auto k = std::make_shared<KeyedMAC>();
  k->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (k->mac != nullptr) k->ctx = EVP_MAC_CTX_new(k->mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  static const unsigned char kEmptyKey = 0;
  const auto* key = secret_.empty() ? &kEmptyKey : reinterpret_cast<const unsigned char*>(secret_.data());
  if (k->ctx != nullptr && EVP_MAC_init(k->ctx, key, secret_.size(), params) == 1) {
    keyed_ = std::move(k);
  } else {
    ERR_clear_error();
  }
}

std::pair<std::string, errors::Error> JWTEncDec::sign(std::string_view signingInput) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  const auto* data = reinterpret_cast<const unsigned char*>(signingInput.data());
  size_t macLen = 0;
  bool ok = false;
  if (keyed_) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed_->ctx);
    ok = ctx != nullptr && EVP_MAC_update(ctx, data, signingInput.size()) == 1 &&
         EVP_MAC_final(ctx, mac, &macLen, sizeof mac) == 1;
    EVP_MAC_CTX_free(ctx);
  } else {
    static const unsigned char kEmptyKey = 0;
    const void* key = secret_.empty() ? static_cast<const void*>(&kEmptyKey) : secret_.data();
    unsigned int len = 0;
    ok = HMAC(EVP_sha256(), key, static_cast<int>(secret_.size()), data, signingInput.size(), mac, &len) != nullptr;
    macLen = len;
  }
  if (!ok || macLen != kMACLen) return {"", opensslError("fail to compute HMAC-SHA256")};
  return {base64::RawURLEncode(std::string_view(reinterpret_cast<const char*>(mac), macLen)), {}};
}

std::pair<std::string, errors::Error> JWTEncDec::ToTokenAt(const Claims& claims, int64_t iat) const {
  std::string token(kHeaderSegment);
  token.push_back('.');
  token += base64::RawURLEncode(payloadJSON(claims, iat));
  auto [sig, err] = sign(token);
  if (err) return {"", err};
  token.push_back('.');
  token += sig;
  return {std::move(token), {}};
}

std::pair<std::string, errors::Error> JWTEncDec::ToToken(const Claims& claims) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  return ToTokenAt(claims, static_cast<int64_t>(now));
}

std::pair<Claims, errors::Error> JWTEncDec::FromToken(const std::string& token, Claims wanted) const {
  const bool keepable = token.size() <= kMaxVerifiedToken;
  if (keepable) {
    for (const Verified& v : ThreadVerified().slots) {
      if (v.encoder == id_ && SameToken(v.token, token) && SameNames(v.claims, wanted)) return {v.claims, {}};
    }
  }
  auto [claims, err] = verify(token, std::move(wanted));
  if (err || !keepable) return {std::move(claims), err};
  VerifiedTokens& cache = ThreadVerified();
  Verified& slot = cache.slots[cache.next];
  cache.next = (cache.next + 1) % kVerifiedPerThread;
  slot.encoder = id_;
  slot.token = token;
  slot.claims = claims;
  return {std::move(claims), {}};
}

std::pair<Claims, errors::Error> JWTEncDec::verify(const std::string& token, Claims wanted) const {
  // 1. exactly three pieces
  size_t dot1 = token.find('.');
  if (dot1 == std::string::npos) return {Claims{}, ErrMalformedToken};
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string::npos || token.find('.', dot2 + 1) != std::string::npos) {
    return {Claims{}, ErrMalformedToken};
  }
  std::string_view view(token);
  std::string_view signingInput = view.substr(0, dot2);
  std::string_view payload = view.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view sig = view.substr(dot2 + 1);

  // 2. signature, compared in constant time; its length is no secret
  auto [expected, err] = sign(signingInput);
  if (err) return {Claims{}, err};
  if (sig.size() != expected.size() || CRYPTO_memcmp(sig.data(), expected.data(), expected.size()) != 0) {
    return {Claims{}, ErrInvalidSignature};
  }

  // 3. payload bytes
  auto [raw, decErr] = base64::RawURLDecode(payload);
  if (decErr) return {Claims{}, errors::Error::Wrap("unable to decode base64 payload", decErr)};

  // 4. payload object (null counts as an empty one)
  boost::system::error_code ec;
  boost::json::parse_options opts;
  opts.max_depth = kMaxPayloadDepth;
  boost::json::value doc = boost::json::parse(raw, ec, {}, opts);
  if (ec) {
    return {Claims{}, errors::Error::Wrap("unable to unmarshal payload json", errors::Error::New(ec.message()))};
  }
  static const boost::json::object kEmpty;
  const boost::json::object* obj = &kEmpty;
  if (doc.is_object()) {
    obj = &doc.get_object();
  } else if (!doc.is_null()) {
    return {Claims{}, errors::Error::Wrap("unable to unmarshal payload json",
                                          errors::Error::New(std::string("cannot unmarshal ") + json::KindName(doc) +
                                                             " into a claim set"))};
  }

  // 5. every wanted claim, as a string
  for (auto& [name, value] : wanted) {
    auto it = obj->find(name);
    if (it == obj->end()) return {Claims{}, errors::Error::New("claim (" + name + ") doesn't exist")};
    if (!it->value().is_string()) return {Claims{}, ErrIncorrectClaim};
    const auto& s = it->value().get_string();
    value.assign(s.data(), s.size());
  }
  return {std::move(wanted), {}};
}

std::pair<std::string, errors::Error> makeRandToken() {
  std::string secret(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(secret.data()), static_cast<int>(secret.size())) != 1) {
    return {"", opensslError("fail to read random bytes")};
  }
  return {std::move(secret), {}};
}

std::pair<std::string, errors::Error> SecretFromCfg(const stratum::ICfg& cfg) {
  auto [secret, found] = cfg.String("ENV.TOKENSECRET");
  if (found && !secret.empty()) return {secret, {}};
  auto [generated, err] = makeRandToken();
  if (err) return {"", err};
  std::fputs("warning: TOKENSECRET is not given, using generated token\n", stdout);
  std::fflush(stdout);
  return {std::move(generated), {}};
}

}  // namespace cryptoutil::jwt
