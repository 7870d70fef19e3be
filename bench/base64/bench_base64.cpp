// Decoding throughput of upload-chunk sized inputs: ours beside OpenSSL's
// block decoder, which is the nearest widely used peer.
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "src/base64/base64.h"
#include "src/base64/kernels.h"

namespace {

std::string encodedInput(size_t plainLen) {
  // The constant seed gives the same bytes in each run; the cast keeps the low eight bits of each
  // 32-bit draw.
  std::mt19937 rng(1);
  std::string plain(plainLen, '\0');
  for (auto& c : plain) c = static_cast<char>(rng());
  return base64::StdEncode(plain);
}

void BM_FerrydockStdDecode(benchmark::State& state) {
  std::string enc = encodedInput(static_cast<size_t>(state.range(0)));
  // Allocated once outside the loop, so the timing covers decoding and no allocation.
  std::vector<char> out(base64::StdDecodedMaxLen(enc.size()));
  for (auto _ : state) {
    auto [n, err] = base64::StdDecodeTo(enc, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(n);
    // DoNotOptimize covers only the length; this makes the compiler treat the decoded bytes as
    // observed, so their stores stay.
    benchmark::ClobberMemory();
  }
  // Throughput counts encoded characters, as in the other decoders here; the encode benchmark
  // counts plain bytes instead.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}

// One kernel on its own (range 1: the kernel's index in Supported()).
void BM_StdDecodeKernel(benchmark::State& state) {
  const auto have = base64::kernels::Supported();
  const auto idx = static_cast<size_t>(state.range(1));
  // The registration asks for indices 0 to 2 on any machine. With two kernels, index 2 is skipped
  // here, before have[idx] would read past the end.
  if (idx >= have.size()) {
    state.SkipWithError("kernel not supported here");
    return;
  }
  state.SetLabel(base64::kernels::Name(have[idx]));
  std::string enc = encodedInput(static_cast<size_t>(state.range(0)));
  std::vector<char> out(base64::StdDecodedMaxLen(enc.size()));
  for (auto _ : state) {
    auto [n, err] = base64::kernels::StdDecodeToWith(have[idx], enc, out);
    if (err) state.SkipWithError(err.Message().c_str());
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}

void BM_OpenSSLDecodeBlock(benchmark::State& state) {
  std::string enc = encodedInput(static_cast<size_t>(state.range(0)));
  // EVP_DecodeBlock writes three bytes for four characters, so a buffer as long as the input has
  // room to spare.
  std::vector<unsigned char> out(enc.size());
  for (auto _ : state) {
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(enc.data()), static_cast<int>(enc.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * enc.size()));
}

void BM_FerrydockStdEncode(benchmark::State& state) {
  std::string plain(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto s = base64::StdEncode(plain);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}

}  // namespace

BENCHMARK(BM_FerrydockStdDecode)->Arg(64 << 10)->Arg(1 << 20);
// Two sizes times three kernel indices make six runs; range(0) is the size and range(1) the index.
BENCHMARK(BM_StdDecodeKernel)->ArgsProduct({{1 << 20, 4 << 20}, {0, 1, 2}});
BENCHMARK(BM_FerrydockStdDecode)->Arg(4 << 20);
BENCHMARK(BM_OpenSSLDecodeBlock)->Arg(4 << 20);
BENCHMARK(BM_OpenSSLDecodeBlock)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_FerrydockStdEncode)->Arg(1 << 20);
BENCHMARK_MAIN();
