#include "src/base64/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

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

inline uint32_t quantum(const Codec& codec, const uint8_t* s) {
  return codec.shifted[0][s[0]] | codec.shifted[1][s[1]] | codec.shifted[2][s[2]] | codec.shifted[3][s[3]];
}

std::pair<size_t, errors::Error> decodeTo(const Codec& codec, std::string_view in, char* dst) {
  const auto* src = reinterpret_cast<const uint8_t*>(in.data());
  const size_t len = in.size();
  size_t si = 0, n = 0;
  while (si < len) {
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

std::pair<std::string, errors::Error> decode(const Codec& codec, std::string_view src, size_t maxLen) {
  std::string out(maxLen, '\0');
  auto [n, err] = decodeTo(codec, src, out.data());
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

std::pair<std::string, errors::Error> StdDecode(std::string_view src) {
  return decode(kStd, src, StdDecodedMaxLen(src.size()));
}

std::pair<std::string, errors::Error> RawURLDecode(std::string_view src) {
  return decode(kURL, src, RawURLDecodedMaxLen(src.size()));
}

std::pair<size_t, errors::Error> StdDecodeTo(std::string_view src, std::span<char> dst) {
  if (dst.size() < StdDecodedMaxLen(src.size())) throw std::invalid_argument("base64: destination buffer too small");
  return decodeTo(kStd, src, dst.data());
}

std::pair<size_t, errors::Error> RawURLDecodeTo(std::string_view src, std::span<char> dst) {
  if (dst.size() < RawURLDecodedMaxLen(src.size())) throw std::invalid_argument("base64: destination buffer too small");
  return decodeTo(kURL, src, dst.data());
}

}  // namespace base64
