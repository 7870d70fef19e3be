#include "src/json/utf8.h"

#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "src/base/hex.h"

namespace json {

namespace {

bool HasHighBit(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v & 0x8080808080808080ULL) != 0;
}

// The code unit of the \u escape whose backslash is at `i`, or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i + 1] != 'u') return -1;
  int u = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = base::HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    u = u << 4 | h;
  }
  return u;
}

}  // namespace

size_t UTF8SeqLen(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0, min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; min = 0x80; }
  else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; min = 0x800; }
  else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; min = 0x10000; }
  if (n == 0 || n > s.size() - i) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Chunk contents are megabytes of base64, so ASCII is skipped 64 bytes at
// a time (SSE2 is part of every x86-64), then eight.
size_t ValidUpTo(std::string_view s, size_t i) {
  const size_t end = s.size();
  const char* p = s.data();
  while (i < end) {
    if (static_cast<unsigned char>(p[i]) < 0x80) {
#if defined(__SSE2__)
      while (end - i >= 64) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
        i += 64;
      }
#endif
      while (end - i >= 32 && !HasHighBit(p + i) && !HasHighBit(p + i + 8) && !HasHighBit(p + i + 16) &&
             !HasHighBit(p + i + 24)) {
        i += 32;
      }
      while (end - i >= 8 && !HasHighBit(p + i)) i += 8;
      while (i < end && static_cast<unsigned char>(p[i]) < 0x80) ++i;
      continue;
    }
    size_t n = UTF8SeqLen(s, i);
    if (n == 0) return i;
    i += n;
  }
  return end;
}

std::string RepairUTF8(std::string_view s, size_t bad) {
  std::string out;
  out.reserve(s.size() + 16);
  size_t i = 0;
  for (;;) {
    out.append(s.data() + i, bad - i);
    if (bad == s.size()) return out;
    out.append("\xEF\xBF\xBD");
    i = bad + 1;
    bad = ValidUpTo(s, i);
  }
}

bool MendSurrogates(std::string_view s, std::string& out) {
  out.clear();
  return MendSurrogates(s, 0, s.size(), out);
}

bool MendSurrogates(std::string_view s, size_t from, size_t to, std::string& out) {
  const char* p = s.data();
  bool mended = !out.empty();
  for (size_t i = from; i < to;) {
    const void* hit = std::memchr(p + i, '\\', to - i);
    if (hit == nullptr) break;
    i = static_cast<size_t>(static_cast<const char*>(hit) - p);
    // Escapes pair up from the first backslash of a string on; one outside
    // a string is a syntax error whatever follows it.
    const int u = EscapedUnit(s, i);
    if (u < 0xD800 || u > 0xDFFF) {
      i += 2;
      continue;
    }
    if (u <= 0xDBFF) {
      const int next = i + 6 < s.size() && p[i + 6] == '\\' ? EscapedUnit(s, i + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 12;  // a whole pair
        continue;
      }
    }
    if (!mended) {
      out.assign(s);
      mended = true;
    }
    out.replace(i + 2, 4, "fffd");
    i += 6;
  }
  return mended;
}

}  // namespace json
