// Token verification cost: FromToken beside the bare HMAC-SHA-256 of the
// same signing input through OpenSSL's one-shot HMAC(), which every
// verification must pay at least once.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

#include <benchmark/benchmark.h>

#include "src/cryptoutil/jwt/jwt.h"

namespace {

const std::string kSecret = "bench-secret-of-some-length-0123";

// Signs with the same secret the benchmarks' own codecs use, so the token handed to FromToken
// carries a signature made with its key.
std::string sessionToken() {
  cryptoutil::jwt::JWTEncDec codec(kSecret);
  return codec.ToToken({{"user", "admin"}, {"role", "admin"}, {"expire", "1999999999"}}).first;
}

void BM_FromToken(benchmark::State& state) {
  cryptoutil::jwt::JWTEncDec codec(kSecret);
  // Made before the loop, so signing it stays out of the measured time.
  std::string tok = sessionToken();
  for (auto _ : state) {
    auto r = codec.FromToken(tok, {{"user", ""}, {"role", ""}, {"expire", ""}});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ToToken(benchmark::State& state) {
  cryptoutil::jwt::JWTEncDec codec(kSecret);
  cryptoutil::Claims claims{{"user", "admin"}, {"role", "admin"}, {"expire", "1999999999"}};
  for (auto _ : state) {
    auto r = codec.ToToken(claims);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BareHMAC(benchmark::State& state) {
  std::string tok = sessionToken();
  // The signature of a compact JWT covers all that precedes the last dot: "h.p.s" gives "h.p".
  std::string input = tok.substr(0, tok.rfind('.'));
  // EVP_MAX_MD_SIZE has room for the digests OpenSSL offers; SHA-256 fills 32 bytes and sets len
  // to 32.
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  for (auto _ : state) {
    HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    benchmark::DoNotOptimize(mac);
  }
  // One token per iteration, as in the other two benchmarks, so the items-per-second figures
  // compare directly.
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_FromToken);
BENCHMARK(BM_ToToken);
BENCHMARK(BM_BareHMAC);
BENCHMARK_MAIN();
