#include "src/json/prescan.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "src/json/read.h"  // IsSpace

namespace json {

namespace {

// Where the string literal whose content starts at `i` ends: the index of
// its closing quote, or npos when the input ends first. `plain`: no escape
// and no control byte before it; `ascii`: no byte past ASCII. Megabytes of
// base64 go through the vector loop; the bytes it stops at one by one.
using StringScan = size_t (*)(const char* p, size_t n, size_t i, bool& plain, bool& ascii);

template <class Block>
size_t ScanStringWith(const char* p, size_t n, size_t i, bool& plain, bool& ascii, Block block) {
  plain = ascii = true;
  for (;;) {
    i = block(p, n, i, ascii);
    if (i >= n) return std::string_view::npos;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '"') return i;
    if (c == '\\') {
      plain = false;
      i += 2;  // the escaped byte is never the end (the hex of \u is plain)
      continue;
    }
    if (c < 0x20) plain = false;
    else if (c >= 0x80) ascii = false;
    ++i;
  }
}

// Skips 16 bytes at a time while none is a quote, a backslash or a control
// byte; notes bytes past ASCII. Returns where it stopped.
size_t SkipPlainSSE2(const char* p, size_t n, size_t i, bool& ascii) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(static_cast<char>(0xE0));
  const __m128i zero = _mm_setzero_si128();
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                      _mm_cmpeq_epi8(_mm_and_si128(v, ctl), zero));
    const int m = _mm_movemask_epi8(stop);
    if (_mm_movemask_epi8(v) != 0) ascii = false;
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
    i += 16;
  }
#endif
  (void)p;
  (void)ascii;
  return i < n ? i : n;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t SkipPlainAVX2(const char* p, size_t n, size_t i, bool& ascii) {
  const __m256i quote = _mm256_set1_epi8('"'), slash = _mm256_set1_epi8('\\');
  const __m256i ctl = _mm256_set1_epi8(static_cast<char>(0xE0)), zero = _mm256_setzero_si256();
  __m256i high = zero;
  while (i + 64 <= n) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const __m256i sa = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(a, quote), _mm256_cmpeq_epi8(a, slash)),
                                       _mm256_cmpeq_epi8(_mm256_and_si256(a, ctl), zero));
    const __m256i sb = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(b, quote), _mm256_cmpeq_epi8(b, slash)),
                                       _mm256_cmpeq_epi8(_mm256_and_si256(b, ctl), zero));
    if (!_mm256_testz_si256(_mm256_or_si256(sa, sb), _mm256_or_si256(sa, sb))) break;
    high = _mm256_or_si256(high, _mm256_or_si256(a, b));
    i += 64;
  }
  if (_mm256_movemask_epi8(high) != 0) ascii = false;
  return SkipPlainSSE2(p, n, i, ascii);
}

#endif  // __x86_64__

size_t ScanStringSSE2(const char* p, size_t n, size_t i, bool& plain, bool& ascii) {
  return ScanStringWith(p, n, i, plain, ascii, SkipPlainSSE2);
}
#if defined(__x86_64__)
size_t ScanStringAVX2(const char* p, size_t n, size_t i, bool& plain, bool& ascii) {
  return ScanStringWith(p, n, i, plain, ascii, SkipPlainAVX2);
}
#endif

StringScan BestStringScan() {
  static const StringScan best = [] {
#if defined(__x86_64__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? ScanStringAVX2 : ScanStringSSE2;
#else
    return ScanStringSSE2;  // the plain byte loop where SSE2 is missing
#endif
  }();
  return best;
}

}  // namespace

std::vector<LongText> FindLongTexts(std::string_view doc) {
  std::vector<LongText> out;
  const char* p = doc.data();
  const size_t n = doc.size();
  if (n == 0 || p[0] != '{') return out;
  const StringScan scan = BestStringScan();
  size_t depth = 0;
  bool after_colon = false;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    switch (c) {
      case '{':
      case '[':
        ++depth;
        after_colon = false;
        break;
      case '}':
      case ']':
        if (--depth == 0) return out;
        after_colon = false;
        break;
      case ':':
        after_colon = depth == 1;
        break;
      case '"': {
        const bool member_value = depth == 1 && after_colon;
        after_colon = false;
        bool plain, ascii;
        const size_t close = scan(p, n, i + 1, plain, ascii);
        if (close == std::string_view::npos) return out;
        if (member_value && plain && close - i - 1 >= kLeaveOutMin) out.push_back({i, close, ascii});
        i = close;
        break;
      }
      default:
        if (!IsSpace(c)) after_colon = false;
    }
  }
  return out;
}

}  // namespace json
