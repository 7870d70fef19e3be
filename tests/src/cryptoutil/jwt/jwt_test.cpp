#include "src/cryptoutil/jwt/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_assert.h"
#include "tests/support/map_cfg.h"

namespace {

using cryptoutil::Claims;
using cryptoutil::jwt::JWTEncDec;

// Independent helpers: OpenSSL's block encoder turned into base64url, and
// HMAC through the EVP_MAC interface (the codec uses the one-shot HMAC()).
std::string b64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n);
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::string hmacSHA256(const std::string& key, const std::string& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  unsigned char out[32];
  size_t outLen = 0;
  EVP_MAC_final(ctx, out, &outLen, sizeof out);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  return std::string(reinterpret_cast<char*>(out), outLen);
}

// A token made by hand from a header text and a payload text.
std::string handToken(const std::string& secret, const std::string& header, const std::string& payload) {
  std::string input = b64url(header) + "." + b64url(payload);
  return input + "." + b64url(hmacSHA256(secret, input));
}

const std::string kHeader = R"({"Typ":"JWT","Alg":"HS256","Cty":""})";
const std::string kSecret = "test-secret";

Claims want(std::initializer_list<std::string> names) {
  Claims w;
  for (const auto& n : names) w[n] = "";
  return w;
}

TEST(JWT, TokenBytesMatchIndependentComputation) {
  JWTEncDec codec(kSecret);
  Claims claims{{"user", "admin"}, {"role", "admin"}, {"expire", "1700604800"}};
  auto [tok, err] = codec.ToTokenAt(claims, 1700000000);
  ASSERT_OK(err);

  const std::string payload = R"({"expire":"1700604800","iat":1700000000,"role":"admin","user":"admin"})";
  EXPECT_EQ(tok, handToken(kSecret, kHeader, payload));
  EXPECT_EQ(kHeader.size(), 36u);
  EXPECT_EQ(tok.substr(0, 49), b64url(kHeader) + ".");
  EXPECT_EQ(tok.substr(0, 48), std::string(cryptoutil::jwt::kHeaderSegment));
  EXPECT_EQ(tok.size() - tok.rfind('.') - 1, 43u) << "unpadded 32-byte signature";
}

TEST(JWT, PayloadOrderEscapingAndIat) {
  JWTEncDec codec(kSecret);
  struct Case {
    Claims claims;
    std::string payload;
  } cases[] = {
      {{}, R"({"iat":5})"},
      {{{"a", "1"}}, R"({"a":"1","iat":5})"},
      {{{"z", "1"}, {"ia", "2"}, {"iat2", "3"}}, R"({"ia":"2","iat":5,"iat2":"3","z":"1"})"},
      // Upper case sorts before lower case, bytes >= 0x80 after ASCII.
      {{{"User", "x"}, {"\xc3\xa9", "y"}, {"_", "z"}}, "{\"User\":\"x\",\"_\":\"z\",\"iat\":5,\"\xc3\xa9\":\"y\"}"},
      // A caller's iat replaces the integer.
      {{{"iat", "text"}, {"user", "u"}}, R"({"iat":"text","user":"u"})"},
      {{{"user", "q\"b\\s\n\t\x01</>&"}}, R"({"iat":5,"user":"q\"b\\s\n\t\u0001</>&"})"},
      // Invalid UTF-8 is replaced so the payload stays valid JSON.
      {{{"user", "a\xff" "b"}}, "{\"iat\":5,\"user\":\"a\xef\xbf\xbd" "b\"}"},
  };
  for (const auto& c : cases) {
    auto [tok, err] = codec.ToTokenAt(c.claims, 5);
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(tok, handToken(kSecret, kHeader, c.payload)) << c.payload;
  }
}

TEST(JWT, RoundTripReturnsExactlyTheWantedClaims) {
  JWTEncDec codec(kSecret);
  Claims claims{{"user", "ad\"min"}, {"role", "admin"}, {"expire", "99"}, {"extra", "e"}};
  auto [tok, err] = codec.ToToken(claims);
  ASSERT_TRUE(err.ok());

  auto [got, err2] = codec.FromToken(tok, want({"user", "role", "expire"}));
  ASSERT_OK(err2);
  EXPECT_EQ(got, (Claims{{"user", "ad\"min"}, {"role", "admin"}, {"expire", "99"}}));

  auto [none, err3] = codec.FromToken(tok, {});
  EXPECT_TRUE(err3.ok());
  EXPECT_TRUE(none.empty());

  // iat is an integer, so asking for it as a text claim fails.
  auto [_, err4] = codec.FromToken(tok, want({"iat"}));
  EXPECT_EQ(err4.Message(), "incorrect JWT claim");

  // The issue time is the current second, as an integer member.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto [fresh, e5] = codec.ToToken({});
  auto after = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(e5.ok());
  bool matched = false;
  for (auto t = before; t <= after; ++t) matched |= fresh == handToken(kSecret, kHeader, "{\"iat\":" + std::to_string(t) + "}");
  EXPECT_TRUE(matched) << fresh;
}

TEST(JWT, FromTokenFailuresInOrder) {
  JWTEncDec codec(kSecret);
  auto sig = [&](const std::string& headerSeg, const std::string& payloadSeg) {
    return headerSeg + "." + payloadSeg + "." + b64url(hmacSHA256(kSecret, headerSeg + "." + payloadSeg));
  };
  std::string h = b64url(kHeader);
  struct Case {
    std::string name, token, message;
    Claims wanted;
  } cases[] = {
      {"empty", "", "malformed token", want({"user"})},
      {"one dot", "a.b", "malformed token", want({"user"})},
      {"three dots", sig(h, b64url("{}")) + ".x", "malformed token", want({"user"})},
      {"bad signature", h + "." + b64url(R"({"user":"u"})") + ".AAAA", "signature is invalid", want({"user"})},
      {"signature with padding", sig(h, b64url(R"({"user":"u"})")) + "=", "signature is invalid", want({"user"})},
      // Properly signed but broken inside: the later checks run.
      {"padded payload", sig(h, "e30="), "unable to decode base64 payload: illegal base64 data at input byte 3", want({})},
      {"payload with foreign byte", sig(h, "e3!0"), "unable to decode base64 payload: illegal base64 data at input byte 2", want({})},
      {"payload not json", sig(h, b64url("{nope")), "", want({})},
      {"empty payload piece", sig(h, ""), "", want({})},
      {"payload with trailing data", sig(h, b64url(R"({"user":"u"} x)")), "", want({"user"})},
      {"payload is an array", sig(h, b64url("[1]")), "", want({})},
      {"payload is a number", sig(h, b64url("12")), "", want({})},
      {"missing role", sig(h, b64url(R"({"user":"u","expire":"1"})")), "claim (role) doesn't exist", want({"role"})},
      {"user is number", sig(h, b64url(R"({"user":1})")), "incorrect JWT claim", want({"user"})},
      {"user is true", sig(h, b64url(R"({"user":true})")), "incorrect JWT claim", want({"user"})},
      {"user is null", sig(h, b64url(R"({"user":null})")), "incorrect JWT claim", want({"user"})},
      {"user is object", sig(h, b64url(R"({"user":{}})")), "incorrect JWT claim", want({"user"})},
      {"null payload wants a claim", sig(h, b64url("null")), "claim (user) doesn't exist", want({"user"})},
  };
  for (const auto& c : cases) {
    auto [got, err] = codec.FromToken(c.token, c.wanted);
    ASSERT_FALSE(err.ok()) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(err.Message().rfind("unable to unmarshal payload json: ", 0), 0u) << c.name << ": " << err.Message();
      EXPECT_GT(err.Message().size(), std::string("unable to unmarshal payload json: ").size()) << c.name;
    } else {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
}

TEST(JWT, LenientWhereTheFormatAllows) {
  JWTEncDec codec(kSecret);
  std::string h = b64url(kHeader);
  auto signedWith = [&](const std::string& headerSeg, const std::string& payload) {
    std::string input = headerSeg + "." + b64url(payload);
    return input + "." + b64url(hmacSHA256(kSecret, input));
  };
  // The header piece is never examined.
  auto [a, ea] = codec.FromToken(signedWith("garbage!", R"({"user":"u"})"), want({"user"}));
  EXPECT_OK(ea);
  EXPECT_EQ(a["user"], "u");
  // null payload, nothing wanted.
  auto [b, eb] = codec.FromToken(signedWith(h, "null"), {});
  EXPECT_OK(eb);
  // A repeated member: the later wins.
  auto [c, ec] = codec.FromToken(signedWith(h, R"({"user":"first","user":"second"})"), want({"user"}));
  ASSERT_OK(ec);
  EXPECT_EQ(c["user"], "second");
  // Values passed in wanted are ignored.
  auto [d, ed] = codec.FromToken(signedWith(h, R"({"role":"admin"})"), Claims{{"role", "preset"}});
  ASSERT_TRUE(ed.ok());
  EXPECT_EQ(d["role"], "admin");
}

// A signed payload nested far deeper than any claim set is refused with a
// parse error, whatever the nesting is made of and whether or not the
// claim is asked for; shallow nesting in a claim nobody asks for is fine.
TEST(JWT, DeeplyNestedPayloadIsRefused) {
  JWTEncDec codec(kSecret);
  auto nested = [](size_t depth, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += inner;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  const size_t deep = 200000;
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"arrays at the top", nested(deep, "[", "", "]")},
      {"arrays in a claim", R"({"user":"u","x":)" + nested(deep, "[", "", "]") + "}"},
      {"objects in a claim", R"({"user":"u","x":)" + nested(deep, R"({"a":)", "1", "}") + "}"},
      {"unclosed arrays", R"({"user":"u","x":)" + std::string(deep, '[')},
  };
  for (const auto& c : cases) {
    for (const auto& wanted : {want({"user"}), want({})}) {
      auto [got, err] = codec.FromToken(handToken(kSecret, kHeader, c.payload), wanted);
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_EQ(err.Message().rfind("unable to unmarshal payload json: ", 0), 0u) << c.name << ": " << err.Message();
    }
  }

  auto [got, err] = codec.FromToken(handToken(kSecret, kHeader, R"({"user":"u","x":)" + nested(16, "[", "", "]") + "}"),
                                    want({"user"}));
  ASSERT_OK(err);
  EXPECT_EQ(got["user"], "u");
}

TEST(JWT, TamperedOrForeignTokensAreRefused) {
  JWTEncDec codec(kSecret), other("another-secret"), empty("");
  auto [tok, err] = codec.ToToken({{"user", "admin"}, {"role", "user"}, {"expire", "9"}});
  ASSERT_TRUE(err.ok());

  // Change the payload to grant the admin role, keep the signature.
  std::string forged = b64url(kHeader) + "." + b64url(R"({"expire":"9","iat":1,"role":"admin","user":"admin"})") +
                       tok.substr(tok.rfind('.'));
  EXPECT_EQ(codec.FromToken(forged, want({"role"})).second.Message(), "signature is invalid");

  // Flip each byte of the payload and signature segments in turn.
  for (size_t i = tok.find('.') + 1; i < tok.size(); ++i) {
    if (tok[i] == '.') continue;
    std::string t = tok;
    t[i] = t[i] == 'A' ? 'B' : 'A';
    auto [_, e] = codec.FromToken(t, want({"user"}));
    ASSERT_FALSE(e.ok()) << "byte " << i;
  }

  auto [foreign, ef] = other.ToToken({{"user", "admin"}});
  ASSERT_TRUE(ef.ok());
  EXPECT_EQ(codec.FromToken(foreign, want({"user"})).second.Message(), "signature is invalid");
  EXPECT_EQ(other.FromToken(tok, want({"user"})).second.Message(), "signature is invalid");
  EXPECT_FALSE(empty.FromToken(tok, want({"user"})).second.ok());
}

// A token verified once is remembered by the thread; what it answers must
// still be what a fresh check would: per codec (a new codec in the old
// one's place included), per set of names asked for, per exact token.
TEST(JWT, RememberedTokensAnswerAsAFreshCheck) {
  auto [tok, err] = JWTEncDec(kSecret).ToToken({{"user", "admin"}, {"role", "user"}});
  ASSERT_TRUE(err.ok());
  std::optional<JWTEncDec> codec;
  codec.emplace(kSecret);
  auto [got, e1] = codec->FromToken(tok, want({"user"}));
  ASSERT_TRUE(e1.ok());
  EXPECT_EQ(got, (Claims{{"user", "admin"}}));

  // Other names, fewer or more: answered for those names.
  auto [role, e2] = codec->FromToken(tok, want({"role"}));
  ASSERT_TRUE(e2.ok());
  EXPECT_EQ(role, (Claims{{"role", "user"}}));
  EXPECT_EQ(codec->FromToken(tok, want({"user", "gone"})).second.Message(), "claim (gone) doesn't exist");
  // A default value given for a wanted claim is overwritten, as ever.
  Claims withDefault{{"user", "someone"}};
  EXPECT_EQ(codec->FromToken(tok, withDefault).first, (Claims{{"user", "admin"}}));

  // The same token with its signature's last byte changed.
  std::string bent = tok;
  bent.back() = bent.back() == 'A' ? 'B' : 'A';
  EXPECT_FALSE(codec->FromToken(bent, want({"user"})).second.ok());

  // Another secret, in a codec of its own or in the old one's place.
  EXPECT_EQ(JWTEncDec("another-secret").FromToken(tok, want({"user"})).second.Message(), "signature is invalid");
  codec.reset();
  codec.emplace("another-secret");
  EXPECT_EQ(codec->FromToken(tok, want({"user"})).second.Message(), "signature is invalid");

  // More tokens than a thread keeps, in turn, twice over.
  codec.emplace(kSecret);
  std::vector<std::string> toks;
  for (int i = 0; i < 7; ++i) toks.push_back(codec->ToToken({{"user", "u" + std::to_string(i)}}).first);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 7; ++i) {
      auto [c, e] = codec->FromToken(toks[static_cast<size_t>(i)], want({"user"}));
      ASSERT_TRUE(e.ok()) << i;
      EXPECT_EQ(c["user"], "u" + std::to_string(i));
    }
  }
}

TEST(JWT, ConcurrentUseOfOneCodec) {
  JWTEncDec codec(kSecret);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        std::string user = std::to_string(t);
        user += "-";
        user += std::to_string(i);
        auto [tok, err] = codec.ToToken({{"user", user}});
        auto [got, err2] = codec.FromToken(tok, want({"user"}));
        if (err || err2 || got["user"] != user) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(JWTSecret, ConfiguredOrGenerated) {
  testsupport::MapCfg cfg;
  cfg.SetString("ENV.TOKENSECRET", "configured");
  testing::internal::CaptureStdout();
  auto [s, err] = cryptoutil::jwt::SecretFromCfg(cfg);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(s, "configured");

  for (bool present : {true, false}) {
    testsupport::MapCfg c;
    if (present) c.SetString("ENV.TOKENSECRET", "");
    testing::internal::CaptureStdout();
    auto [g1, e1] = cryptoutil::jwt::SecretFromCfg(c);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(e1.ok());
    EXPECT_EQ(out, "warning: TOKENSECRET is not given, using generated token\n");
    EXPECT_EQ(g1.size(), 32u);
    testing::internal::CaptureStdout();
    auto [g2, e2] = cryptoutil::jwt::SecretFromCfg(c);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(g1, g2) << "each start draws a fresh secret";
  }
}

}  // namespace
