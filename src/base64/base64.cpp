#include "src/base64/base64.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "src/base64/kernels.h"

namespace base64 {
namespace {

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr char kNoPad = 0;
constexpr uint8_t kInvalid = 0xff;
// Set in a pre-shifted table entry of a byte outside the alphabet; the
// entries of valid bytes only use the low 24 bits.
constexpr uint32_t kBadBits = 0x01ffffff;

// Decoding tables. `value` maps a byte to its 6-bit value (kInvalid outside
// the alphabet). `shifted[k]` holds the value of a byte at position k of a
// quantum already placed where its bits land in the three output bytes of a
// little-endian 32-bit word, so a quantum decodes with four loads and three
// ORs and one compare tells whether any of its bytes was bad.
struct Codec {
  const char* alphabet;
  char pad;
  std::array<uint8_t, 256> value{};
  std::array<std::array<uint32_t, 256>, 4> shifted{};

  constexpr Codec(const char* alpha, char padding) : alphabet(alpha), pad(padding) {
    for (auto& v : value) v = kInvalid;
    for (auto& t : shifted)
      for (auto& v : t) v = kBadBits;
    for (uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<uint8_t>(alpha[i]);
      value[c] = static_cast<uint8_t>(i);
      // out0 = a<<2 | b>>4; out1 = (b&15)<<4 | c>>2; out2 = (c&3)<<6 | d
      shifted[0][c] = i << 2;
      shifted[1][c] = (i >> 4) | ((i & 0x0f) << 12);
      shifted[2][c] = ((i >> 2) << 8) | ((i & 0x03) << 22);
      shifted[3][c] = i << 16;
    }
  }
};

constexpr Codec kStd(kStdAlphabet, '=');
constexpr Codec kURL(kURLAlphabet, kNoPad);

static_assert(std::endian::native == std::endian::little, "the quantum tables assume a little-endian host");

errors::Error corrupt(size_t offset) {
  return errors::Error::New("illegal base64 data at input byte " + std::to_string(offset));
}

size_t encodedLen(size_t n, bool padded) { return padded ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6; }

void encodeTo(const Codec& codec, std::string_view src, char* dst) {
  const auto* s = reinterpret_cast<const uint8_t*>(src.data());
  const char* a = codec.alphabet;
  size_t n = src.size(), si = 0, di = 0;
  for (; si + 3 <= n; si += 3, di += 4) {
    uint32_t v = uint32_t(s[si]) << 16 | uint32_t(s[si + 1]) << 8 | s[si + 2];
    dst[di] = a[v >> 18];
    dst[di + 1] = a[(v >> 12) & 0x3f];
    dst[di + 2] = a[(v >> 6) & 0x3f];
    dst[di + 3] = a[v & 0x3f];
  }
  size_t rest = n - si;
  if (rest == 0) return;
  uint32_t v = uint32_t(s[si]) << 16;
  if (rest == 2) v |= uint32_t(s[si + 1]) << 8;
  dst[di++] = a[v >> 18];
  dst[di++] = a[(v >> 12) & 0x3f];
  if (rest == 2) {
    dst[di++] = a[(v >> 6) & 0x3f];
    if (codec.pad) dst[di++] = codec.pad;
  } else if (codec.pad) {
    dst[di++] = codec.pad;
    dst[di++] = codec.pad;
  }
}

std::string encode(const Codec& codec, std::string_view src) {
  std::string out(encodedLen(src.size(), codec.pad != kNoPad), '\0');
  encodeTo(codec, src, out.data());
  return out;
}

bool isNewline(uint8_t c) { return c == '\n' || c == '\r'; }

struct QuantumResult {
  size_t si;
  size_t n;
  errors::Error err;
};

// Decodes one quantum starting at si, byte by byte: skips CR and LF,
// handles padding and the end of input. Used where the fast loop stops.
QuantumResult decodeQuantum(const Codec& codec, const uint8_t* src, size_t len, size_t si, char* dst) {
  uint8_t dbuf[4] = {0, 0, 0, 0};
  size_t dlen = 4;
  errors::Error err;
  for (size_t j = 0; j < 4; ++j) {
    if (si == len) {
      if (j == 0) return {si, 0, {}};
      if (j == 1 || codec.pad != kNoPad) return {si, 0, corrupt(si - j)};
      dlen = j;
      break;
    }
    uint8_t in = src[si++];
    uint8_t out = codec.value[in];
    if (out != kInvalid) {
      dbuf[j] = out;
      continue;
    }
    if (isNewline(in)) {
      --j;
      continue;
    }
    if (codec.pad == kNoPad || in != static_cast<uint8_t>(codec.pad)) return {si, 0, corrupt(si - 1)};
    // Padding: only after two or three characters of a quantum.
    if (j < 2) return {si, 0, corrupt(si - 1)};
    if (j == 2) {
      while (si < len && isNewline(src[si])) ++si;
      if (si == len) return {si, 0, corrupt(len)};
      if (src[si] != static_cast<uint8_t>(codec.pad)) return {si, 0, corrupt(si - 1)};
      ++si;
    }
    while (si < len && isNewline(src[si])) ++si;
    if (si < len) err = corrupt(si);  // nothing may follow the padding
    dlen = j;
    break;
  }
  uint32_t v = uint32_t(dbuf[0]) << 18 | uint32_t(dbuf[1]) << 12 | uint32_t(dbuf[2]) << 6 | dbuf[3];
  switch (dlen) {
    case 4:
      dst[2] = static_cast<char>(v);
      [[fallthrough]];
    case 3:
      dst[1] = static_cast<char>(v >> 8);
      [[fallthrough]];
    case 2:
      dst[0] = static_cast<char>(v >> 16);
  }
  return {si, dlen - 1, err};
}

// Vector kernels for the standard alphabet. Each decodes whole blocks of
// alphabet bytes from the start of `src` and stops before the first block
// holding anything else ("=", CR, LF, a bad byte), which the scalar code
// then takes byte by byte. Returns the input bytes used (whole quanta);
// the output is 3/4 of that. A block's store is a full vector of which the
// last bytes are spare: blocks are only taken while enough input remains
// that the destination (3/4 of the input long) has room for them.
//
// Per byte: the low and the high nibble each select a class mask, and a
// byte is in the alphabet exactly when its two masks share no bit; the
// high nibble (and "/" on its own) selects the offset from the byte to its
// 6-bit value. Then pairs of values merge into 12 bits, pairs of those
// into 24, and a shuffle puts the three bytes of each quantum in order.
using VecKernel = size_t (*)(const uint8_t* src, size_t len, char* dst);

#if defined(__x86_64__)
#define FD_LUT_LO 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A
#define FD_LUT_HI 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10
#define FD_LUT_ROLL 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0
#define FD_PACK 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1

__attribute__((target("avx2"))) size_t decodeStdAVX2(const uint8_t* src, size_t len, char* dst) {
  const __m256i lutLo = _mm256_setr_epi8(FD_LUT_LO, FD_LUT_LO);
  const __m256i lutHi = _mm256_setr_epi8(FD_LUT_HI, FD_LUT_HI);
  const __m256i lutRoll = _mm256_setr_epi8(FD_LUT_ROLL, FD_LUT_ROLL);
  const __m256i pack = _mm256_setr_epi8(FD_PACK, FD_PACK);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i merge12 = _mm256_set1_epi32(0x01400140);
  const __m256i merge24 = _mm256_set1_epi32(0x00011000);
  size_t si = 0;
  char* out = dst;
  // 64: the 32-byte store of a block lands inside 3/4 of the input.
  while (len - si >= 64) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + si));
    const __m256i hiNib = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i loNib = _mm256_and_si256(in, nibble);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNib);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNib);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hiNib));
    const __m256i values = _mm256_add_epi8(in, roll);
    __m256i v = _mm256_madd_epi16(_mm256_maddubs_epi16(values, merge12), merge24);
    v = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(v, pack), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
    si += 32;
    out += 24;
  }
  return si;
}

__attribute__((target("ssse3"))) size_t decodeStdSSSE3(const uint8_t* src, size_t len, char* dst) {
  const __m128i lutLo = _mm_setr_epi8(FD_LUT_LO);
  const __m128i lutHi = _mm_setr_epi8(FD_LUT_HI);
  const __m128i lutRoll = _mm_setr_epi8(FD_LUT_ROLL);
  const __m128i pack = _mm_setr_epi8(FD_PACK);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i merge12 = _mm_set1_epi32(0x01400140);
  const __m128i merge24 = _mm_set1_epi32(0x00011000);
  const __m128i zero = _mm_setzero_si128();
  size_t si = 0;
  char* out = dst;
  // 32: the 16-byte store of a block lands inside 3/4 of the input.
  while (len - si >= 32) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + si));
    const __m128i hiNib = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i loNib = _mm_and_si128(in, nibble);
    const __m128i hi = _mm_shuffle_epi8(lutHi, hiNib);
    const __m128i lo = _mm_shuffle_epi8(lutLo, loNib);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), zero)) != 0xffff) break;
    const __m128i roll = _mm_shuffle_epi8(lutRoll, _mm_add_epi8(_mm_cmpeq_epi8(in, slash), hiNib));
    const __m128i values = _mm_add_epi8(in, roll);
    __m128i v = _mm_madd_epi16(_mm_maddubs_epi16(values, merge12), merge24);
    v = _mm_shuffle_epi8(v, pack);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    si += 16;
    out += 12;
  }
  return si;
}

#undef FD_LUT_LO
#undef FD_LUT_HI
#undef FD_LUT_ROLL
#undef FD_PACK
#endif  // __x86_64__

VecKernel vecKernel(kernels::Kernel k) {
  switch (k) {
#if defined(__x86_64__)
    case kernels::Kernel::AVX2: return decodeStdAVX2;
    case kernels::Kernel::SSSE3: return decodeStdSSSE3;
#else
    case kernels::Kernel::AVX2:
    case kernels::Kernel::SSSE3:
#endif
    case kernels::Kernel::Scalar: break;
  }
  return nullptr;
}

const std::vector<kernels::Kernel>& supported() {
  static const std::vector<kernels::Kernel> list = [] {
    std::vector<kernels::Kernel> l{kernels::Kernel::Scalar};
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) l.push_back(kernels::Kernel::SSSE3);
    if (__builtin_cpu_supports("avx2")) l.push_back(kernels::Kernel::AVX2);
#endif
    return l;
  }();
  return list;
}

// The fastest kernel this processor runs; null for the scalar code alone.
VecKernel bestStdKernel() {
  static const VecKernel best = vecKernel(supported().back());
  return best;
}

inline uint32_t quantum(const Codec& codec, const uint8_t* s) {
  return codec.shifted[0][s[0]] | codec.shifted[1][s[1]] | codec.shifted[2][s[2]] | codec.shifted[3][s[3]];
}

std::pair<size_t, errors::Error> decodeTo(const Codec& codec, std::string_view in, char* dst, VecKernel vec) {
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  const size_t len = in.size();
  size_t si = 0, n = 0;
  while (si < len) {
    if (vec != nullptr) {
      // n is at most 3/4 of si, so the kernel's own room check holds here.
      const size_t used = vec(src + si, len - si, dst + n);
      si += used;
      n += used / 4 * 3;
    }
    // Fast path: whole quanta of alphabet bytes. Each stores a 4-byte word
    // of which 3 bytes count; while 8 or more input bytes remain the buffer
    // has room for the spare byte (it is at least 3/4 of the input long).
    while (len - si >= 20) {
      uint32_t q0 = quantum(codec, src + si);
      uint32_t q1 = quantum(codec, src + si + 4);
      uint32_t q2 = quantum(codec, src + si + 8);
      uint32_t q3 = quantum(codec, src + si + 12);
      if ((q0 | q1 | q2 | q3) >= 0x01000000) break;
      std::memcpy(dst + n, &q0, 4);
      std::memcpy(dst + n + 3, &q1, 4);
      std::memcpy(dst + n + 6, &q2, 4);
      std::memcpy(dst + n + 9, &q3, 4);
      si += 16;
      n += 12;
    }
    while (len - si >= 8) {
      uint32_t q = quantum(codec, src + si);
      if (q >= 0x01000000) break;
      std::memcpy(dst + n, &q, 4);
      si += 4;
      n += 3;
    }
    auto r = decodeQuantum(codec, src, len, si, dst + n);
    si = r.si;
    n += r.n;
    if (r.err) return {n, r.err};
  }
  return {n, {}};
}

std::pair<std::string, errors::Error> decode(const Codec& codec, std::string_view src, size_t maxLen,
                                             VecKernel vec) {
  std::string out(maxLen, '\0');
  auto [n, err] = decodeTo(codec, src, out.data(), vec);
  out.resize(n);
  return {std::move(out), err};
}

}  // namespace

size_t StdEncodedLen(size_t n) { return encodedLen(n, true); }
size_t RawURLEncodedLen(size_t n) { return encodedLen(n, false); }
size_t StdDecodedMaxLen(size_t n) { return n / 4 * 3; }
size_t RawURLDecodedMaxLen(size_t n) { return n / 4 * 3 + (n % 4) * 6 / 8; }

std::string StdEncode(std::string_view src) { return encode(kStd, src); }
std::string RawURLEncode(std::string_view src) { return encode(kURL, src); }

// The URL form decodes session tokens of a few dozen bytes: scalar only.

std::pair<std::string, errors::Error> StdDecode(std::string_view src) {
  return decode(kStd, src, StdDecodedMaxLen(src.size()), bestStdKernel());
}

std::pair<std::string, errors::Error> RawURLDecode(std::string_view src) {
  return decode(kURL, src, RawURLDecodedMaxLen(src.size()), nullptr);
}

std::pair<size_t, errors::Error> StdDecodeTo(std::string_view src, std::span<char> dst) {
  if (dst.size() < StdDecodedMaxLen(src.size())) throw std::invalid_argument("base64: destination buffer too small");
  return decodeTo(kStd, src, dst.data(), bestStdKernel());
}

std::pair<size_t, errors::Error> RawURLDecodeTo(std::string_view src, std::span<char> dst) {
  if (dst.size() < RawURLDecodedMaxLen(src.size())) throw std::invalid_argument("base64: destination buffer too small");
  return decodeTo(kURL, src, dst.data(), nullptr);
}

namespace kernels {

std::vector<Kernel> Supported() { return supported(); }

const char* Name(Kernel k) {
  switch (k) {
    case Kernel::Scalar: return "scalar";
    case Kernel::SSSE3: return "ssse3";
    case Kernel::AVX2: return "avx2";
  }
  return "?";
}

std::pair<size_t, errors::Error> StdDecodeToWith(Kernel k, std::string_view src, std::span<char> dst) {
  const auto& have = supported();
  if (std::find(have.begin(), have.end(), k) == have.end()) throw std::invalid_argument("base64: kernel not supported here");
  if (dst.size() < StdDecodedMaxLen(src.size())) throw std::invalid_argument("base64: destination buffer too small");
  return decodeTo(kStd, src, dst.data(), vecKernel(k));
}

}  // namespace kernels

}  // namespace base64
