#include "src/web/json.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <optional>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vector>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include "src/web/context.h"  // the json_bind declarations; nothing of Context is used
#include "src/web/json_write.h"

namespace web {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A byte as the syntax messages show it: 'x', '\'', '\x01', or the
// character of that code point.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (c == '\\') return "'\\\\'";
  char b[16];
  if (c >= 0x20 && c < 0x7F) {
    b[0] = '\'';
    b[1] = static_cast<char>(c);
    b[2] = '\'';
    b[3] = 0;
    return b;
  }
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
  }
  if (c < 0x20 || c == 0x7F) {
    std::snprintf(b, sizeof b, "'\\x%02x'", c);
    return b;
  }
  if (c < 0xA1 || c == 0xAD) {
    std::snprintf(b, sizeof b, "'\\u%04x'", c);
    return b;
  }
  // The code point U+00A1 to U+00FF, in UTF-8.
  b[0] = '\'';
  b[1] = static_cast<char>(0xC0 | (c >> 6));
  b[2] = static_cast<char>(0x80 | (c & 0x3F));
  b[3] = '\'';
  b[4] = 0;
  return b;
}

// Finds the first syntax error of the JSON value at the start of `s` the
// way a byte-at-a-time scanner sees it, and words it after the state it was
// in ("invalid character 'x' looking for beginning of value"). Returns ""
// when the value is well formed, "unexpected EOF" when it is cut short.
std::string SyntaxMessage(std::string_view s) {
  enum St {
    BeginValue, BeginStringOrEmpty, BeginString, EndValue, InString, InStringEsc, EscU1, EscU2, EscU3, EscU4,
    Neg, One, Zero, Dot, Dot0, E, ESign, E0, T, Tr, Tru, F, Fa, Fal, Fals, N, Nu, Nul, BeginValueOrEmpty
  };
  enum Parse { ObjectKey, ObjectValue, ArrayValue };
  std::vector<Parse> stack;
  St st = BeginValue;
  auto err = [](unsigned char c, const char* ctx) {
    return "invalid character " + QuoteChar(c) + " " + ctx;
  };
  auto isSpace = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto isHex = [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
  again:
    switch (st) {
      case BeginValueOrEmpty:
        if (isSpace(c)) break;
        if (c == ']') {
          stack.pop_back();
          st = EndValue;
          goto end_value_done;
        }
        st = BeginValue;
        goto again;
      case BeginValue:
        if (isSpace(c)) break;
        switch (c) {
          case '{': stack.push_back(ObjectKey); st = BeginStringOrEmpty; break;
          case '[': stack.push_back(ArrayValue); st = BeginValueOrEmpty; break;
          case '"': st = InString; break;
          case '-': st = Neg; break;
          case '0': st = Zero; break;
          case 't': st = T; break;
          case 'f': st = F; break;
          case 'n': st = N; break;
          default:
            if (c >= '1' && c <= '9') {
              st = One;
              break;
            }
            return err(c, "looking for beginning of value");
        }
        if (stack.size() > 10000) return "exceeded max depth";
        break;
      case BeginStringOrEmpty:
        if (isSpace(c)) break;
        if (c == '}') {
          stack.back() = ObjectValue;
          st = EndValue;
          goto again;
        }
        st = BeginString;
        goto again;
      case BeginString:
        if (isSpace(c)) break;
        if (c == '"') {
          st = InString;
          break;
        }
        return err(c, "looking for beginning of object key string");
      case EndValue:
        if (stack.empty()) return "";  // the value is complete
        if (isSpace(c)) break;
        switch (stack.back()) {
          case ObjectKey:
            if (c == ':') {
              stack.back() = ObjectValue;
              st = BeginValue;
              break;
            }
            return err(c, "after object key");
          case ObjectValue:
            if (c == ',') {
              stack.back() = ObjectKey;
              st = BeginString;
              break;
            }
            if (c == '}') {
              stack.pop_back();
              goto end_value_done;
            }
            return err(c, "after object key:value pair");
          case ArrayValue:
            if (c == ',') {
              st = BeginValue;
              break;
            }
            if (c == ']') {
              stack.pop_back();
              goto end_value_done;
            }
            return err(c, "after array element");
        }
        break;
      case InString:
        if (c == '"') {
          st = EndValue;
          goto end_value_done;
        }
        if (c == '\\') {
          st = InStringEsc;
          break;
        }
        if (c < 0x20) return err(c, "in string literal");
        break;
      case InStringEsc:
        if (std::strchr("bfnrt\\/\"", c) != nullptr && c != 0) {
          st = InString;
          break;
        }
        if (c == 'u') {
          st = EscU1;
          break;
        }
        return err(c, "in string escape code");
      case EscU1: case EscU2: case EscU3: case EscU4:
        if (!isHex(c)) return err(c, "in \\u hexadecimal character escape");
        st = st == EscU4 ? InString : static_cast<St>(st + 1);
        break;
      case Neg:
        if (c == '0') { st = Zero; break; }
        if (c >= '1' && c <= '9') { st = One; break; }
        return err(c, "in numeric literal");
      case One:
        if (c >= '0' && c <= '9') break;
        st = Zero;
        goto again;
      case Zero:
        if (c == '.') { st = Dot; break; }
        if (c == 'e' || c == 'E') { st = E; break; }
        st = EndValue;
        goto again;
      case Dot:
        if (c >= '0' && c <= '9') { st = Dot0; break; }
        return err(c, "after decimal point in numeric literal");
      case Dot0:
        if (c >= '0' && c <= '9') break;
        if (c == 'e' || c == 'E') { st = E; break; }
        st = EndValue;
        goto again;
      case E:
        if (c == '+' || c == '-') { st = ESign; break; }
        st = ESign;
        goto again;
      case ESign:
        if (c >= '0' && c <= '9') { st = E0; break; }
        return err(c, "in exponent of numeric literal");
      case E0:
        if (c >= '0' && c <= '9') break;
        st = EndValue;
        goto again;
      case T: if (c != 'r') return err(c, "in literal true (expecting 'r')"); st = Tr; break;
      case Tr: if (c != 'u') return err(c, "in literal true (expecting 'u')"); st = Tru; break;
      case Tru: if (c != 'e') return err(c, "in literal true (expecting 'e')"); st = EndValue; goto end_value_done;
      case F: if (c != 'a') return err(c, "in literal false (expecting 'a')"); st = Fa; break;
      case Fa: if (c != 'l') return err(c, "in literal false (expecting 'l')"); st = Fal; break;
      case Fal: if (c != 's') return err(c, "in literal false (expecting 's')"); st = Fals; break;
      case Fals: if (c != 'e') return err(c, "in literal false (expecting 'e')"); st = EndValue; goto end_value_done;
      case N: if (c != 'u') return err(c, "in literal null (expecting 'u')"); st = Nu; break;
      case Nu: if (c != 'l') return err(c, "in literal null (expecting 'l')"); st = Nul; break;
      case Nul: if (c != 'l') return err(c, "in literal null (expecting 'l')"); st = EndValue; goto end_value_done;
    }
    continue;
  end_value_done:
    st = EndValue;
    if (stack.empty()) return "";
  }
  // Input ended: complete only for a top-level number or a closed value.
  if (stack.empty() && (st == EndValue || st == One || st == Zero || st == Dot0 || st == E0)) return "";
  return "unexpected EOF";
}

bool HasHighBit(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return (v & 0x8080808080808080ULL) != 0;
}

// Position of the first byte from `i` on that is not part of well-formed
// UTF-8, or s.size(). Chunk contents are megabytes of base64, so ASCII is
// skipped 64 bytes at a time (SSE2 is part of every x86-64), then eight.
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

// Replaces every byte that starts no well-formed UTF-8 sequence by U+FFFD;
// `bad` is the first such byte.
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

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \u escape whose backslash is at `i`, or -1.
int EscapedUnit(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i + 1] != 'u') return -1;
  int u = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexValue(s[i + k]);
    if (h < 0) return -1;
    u = u << 4 | h;
  }
  return u;
}

// A \u escape of half a surrogate pair names no character; the parser would
// refuse the whole document for it. Such escapes in [from, to) are written
// as \ufffd instead (the same length, so every other byte keeps its place),
// the way broken UTF-8 becomes U+FFFD. `out` is made a copy of `s` at the
// first one; false when there is none.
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


Error TypeError(const boost::json::value& v, std::string_view field, const char* type) {
  return Error::New("json: cannot unmarshal " + json_bind::KindName(v) + " into field " +
                    std::string(field) + " of type " + type);
}

boost::json::parse_options ReadOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  return opts;
}

// The syntax is worded after the scanner's state; what parses but does not
// fit the reader (numbers beyond its range) keeps the reader's text.
Error ReadError(std::string_view doc, const boost::system::error_code& ec) {
  std::string msg = SyntaxMessage(doc);
  if (msg.empty()) msg = "json: " + ec.message();
  return Error::New(msg);
}

// Member strings shorter than this are copied into the document as usual.
constexpr size_t kLeaveOutMin = 4096;

// A string literal of a top-level member value, found before parsing:
// [open] and [close] are its quotes, and nothing between them needs the
// parser (no escape, no control byte).
struct LongText {
  size_t open, close;
  bool ascii;
};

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

// The long plain string values of the top-level object's members, in order,
// found by following only the structure (brackets, strings, colons) of the
// document's first value. What it makes of a malformed document does not
// matter: the parser reports the error before reaching a text it would
// have seen differently, and the handler checks that each left-out text
// falls where a member value begins.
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
        if (!IsJSONSpace(c)) after_colon = false;
    }
  }
  return out;
}

// Builds the value as Boost's own parser does (the same value_stack calls),
// except at the top-level object and for the long texts of its member
// values. The object is built as an array of keys and values in turn, so
// that no member is lost to a later one with the same key. The parser is
// given the document without the long texts' content, and each comes in as
// "" while its bytes are noted by the member's place. The numbers of
// members that come as double are noted by place as written.
class LeaveOutHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  struct Noted {
    size_t member;
    BindDoc::Text text;
  };
  struct Literal {
    size_t member;
    std::string text;
  };

  boost::json::value_stack st;
  std::vector<Noted> left_out;
  std::vector<Literal> literals;
  // The first value is an object, built as the array of its members.
  bool top_object = false;
  // The text whose content the parser skips next: the next string it
  // reports must be that one, empty, as a top-level member value.
  std::optional<BindDoc::Text> pending;
  // The document's structure was not what FindLongTexts took it for.
  bool confused = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (pending) return Confused();
    if (depth_ == 0) top_object = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (pending) return Confused();
    --depth_;
    if (depth_ == 0) st.push_array(2 * n);
    else st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (pending) return Confused();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    if (pending) return Confused();
    --depth_;
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending) return Confused();
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) {
      ++members_;
      st.push_string(s);  // an element of the members' array
    } else {
      st.push_key(s);
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending && !s.empty()) return Confused();
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    if (pending) {
      if (!AtTop() || n != 0 || !s.empty()) return Confused();
      left_out.push_back({members_ - 1, *pending});
      pending.reset();
      st.push_string({});
      return true;
    }
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    if (pending) return Confused();
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    if (pending) return Confused();
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) {
      number_.append(s.data(), s.size());
      literals.push_back({members_ - 1, std::move(number_)});
    }
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (pending) return Confused();
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (pending) return Confused();
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Confused() {
    confused = true;
    return false;  // stops the parser
  }
  // Inside the top-level object, not in a value nested in it.
  bool AtTop() const { return top_object && depth_ == 1; }

  size_t depth_ = 0;
  size_t members_ = 0;  // of the top-level object so far
  std::string number_;  // the parts of a member's number so far
};

struct Parsed {
  boost::json::value value;  // the members' array when top_object
  bool top_object = false;
  std::vector<LeaveOutHandler::Noted> left_out;
  std::vector<LeaveOutHandler::Literal> literals;
};

// Parses `doc` (its first value) leaving out `texts`; false with `ec` on a
// parse error, false with `ec` clear when the handler was confused. The
// texts are noted as views into `body`, which holds the same bytes there.
bool ParseLeavingOut(std::string_view doc, std::string_view body, const std::vector<LongText>& texts,
                     Parsed& out, boost::system::error_code& ec) {
  boost::json::basic_parser<LeaveOutHandler> p(ReadOptions());
  p.handler().st.reset();
  // As stream_parser's write_some and finish: the first value only.
  size_t at = 0;
  for (const LongText& t : texts) {
    // Up to and with the opening quote; the parser waits inside the string.
    const size_t want = t.open + 1 - at;
    const size_t used = p.write_some(true, doc.data() + at, want, ec);
    if (p.handler().confused) {
      ec = {};
      return false;
    }
    if (ec) return false;
    if (p.done() || used != want) break;  // the first value ended before it
    p.handler().pending = BindDoc::Text{body.substr(t.open + 1, t.close - t.open - 1), t.ascii};
    at = t.close;  // the closing quote comes next
  }
  if (!p.done()) {
    p.write_some(true, doc.data() + at, doc.size() - at, ec);
    if (!ec && !p.done() && !p.handler().confused) p.write_some(false, nullptr, 0, ec);
  }
  if (p.handler().confused || p.handler().pending) {
    ec = {};
    return false;
  }
  if (ec) return false;
  out.value = p.handler().st.release();
  out.top_object = p.handler().top_object;
  out.left_out = std::move(p.handler().left_out);
  out.literals = std::move(p.handler().literals);
  return true;
}

thread_local const json_bind::Scope* tlsScope = nullptr;

// The text of a string value: the body's bytes for one left out.
std::string_view TextOf(const boost::json::value& v) {
  if (tlsScope != nullptr) {
    if (const BindDoc::Text* t = tlsScope->doc.TextOf(v)) return t->bytes;
  }
  return std::string_view(v.get_string().data(), v.get_string().size());
}

}  // namespace

bool MendSurrogates(std::string_view s, std::string& out) {
  out.clear();
  return MendSurrogates(s, 0, s.size(), out);
}

std::pair<boost::json::value, errors::Error> ReadJSONValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return {nullptr, errors::ErrEOF};
  const std::string_view doc = body.substr(start);
  std::string mended;
  const std::string_view parsed = MendSurrogates(doc, mended) ? std::string_view(mended) : doc;
  boost::json::stream_parser p({}, ReadOptions());
  boost::system::error_code ec;
  p.write_some(parsed.data(), parsed.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return {nullptr, ReadError(doc, ec)};
  return {p.release(), Error()};
}

Error ReadBindDoc(std::string_view body, BindDoc& out) {
  out.value_ = nullptr;
  out.members_.clear();
  out.texts_.clear();
  out.literals_.clear();
  size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return errors::ErrEOF;
  const std::string_view doc = body.substr(start);
  // Mending changes bytes inside escapes only, which the left-out texts
  // hold none of: their places stay, the megabytes of a chunk's text need
  // no look for escapes, and the texts are viewed in the body itself.
  const std::vector<LongText> texts = FindLongTexts(doc);
  std::string mended;
  size_t at = 0;
  for (const LongText& t : texts) {
    MendSurrogates(doc, at, t.open, mended);
    at = t.close;
  }
  std::string_view parsed = MendSurrogates(doc, at, doc.size(), mended) ? std::string_view(mended) : doc;
  Parsed p;
  boost::system::error_code ec;
  if (!ParseLeavingOut(parsed, doc, texts, p, ec)) {
    if (ec) return ReadError(doc, ec);
    // Not what the structure scan took it for: mended and parsed whole instead.
    p = Parsed();
    mended.clear();
    parsed = MendSurrogates(doc, mended) ? std::string_view(mended) : doc;
    if (!ParseLeavingOut(parsed, doc, {}, p, ec)) return ReadError(doc, ec);
  }
  out.value_ = std::move(p.value);
  if (!p.top_object) {
    return Error::New("json: cannot unmarshal " + json_bind::KindName(out.value_) + " into an object");
  }
  const boost::json::array& a = out.value_.get_array();
  out.members_.reserve(a.size() / 2);
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    out.members_.push_back({std::string_view(a[i].get_string().data(), a[i].get_string().size()), &a[i + 1]});
  }
  for (auto& e : p.left_out) out.texts_.emplace_back(out.members_[e.member].value, e.text);
  for (auto& e : p.literals) out.literals_.emplace_back(out.members_[e.member].value, std::move(e.text));
  return Error();
}

std::pair<boost::json::value, errors::Error> ReadJSONObject(std::string_view body) {
  auto [v, err] = ReadJSONValue(body);
  if (err) return {nullptr, err};
  if (!v.is_object()) {
    return {nullptr,
            Error::New("json: cannot unmarshal " + json_bind::KindName(v) + " into an object")};
  }
  return {std::move(v), Error()};
}

namespace json_bind {

std::string KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

Scope::Scope(const BindDoc& d, std::deque<std::string>& k) : doc(d), keep(k), prev_(tlsScope) { tlsScope = this; }
Scope::~Scope() { tlsScope = prev_; }

// A null member leaves the destination as it was.
Error Assign(std::string& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  const BindDoc::Text* body = tlsScope != nullptr ? tlsScope->doc.TextOf(v) : nullptr;
  const std::string_view s = body != nullptr ? body->bytes : TextOf(v);
  // Valid text, by far the common case, is copied as it is in one go.
  const size_t bad = body != nullptr && body->ascii ? s.size() : ValidUpTo(s, 0);
  if (bad == s.size()) dst.assign(s);
  else dst = RepairUTF8(s, bad);
  return Error();
}

Error Assign(std::string_view& dst, const boost::json::value& v, std::string_view field) {
  if (tlsScope == nullptr) throw std::logic_error("json_bind: a string_view member bound outside BindJSON");
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  const BindDoc::Text* body = tlsScope->doc.TextOf(v);
  const std::string_view s = body != nullptr ? body->bytes : TextOf(v);
  const size_t bad = body != nullptr && body->ascii ? s.size() : ValidUpTo(s, 0);
  if (body != nullptr && bad == s.size()) {
    dst = s;
    return Error();
  }
  // The document's own strings end with it; the copy lasts as long as `keep`.
  tlsScope->keep.push_back(bad == s.size() ? std::string(s) : RepairUTF8(s, bad));
  dst = tlsScope->keep.back();
  return Error();
}

namespace {

// A number read as double, named in a message as the body wrote it where
// the binding knows that, else as it was read.
std::string NumberText(const boost::json::value& v) {
  if (tlsScope != nullptr) {
    if (const std::string* lit = tlsScope->doc.LiteralOf(v)) return *lit;
  }
  if (!std::isfinite(v.get_double())) return v.get_double() > 0 ? "+Inf" : "-Inf";
  return web::MarshalJSON(v);
}

}  // namespace

Error Assign(int64_t& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return Error();
  if (v.is_int64()) {
    dst = v.get_int64();
    return Error();
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      dst = static_cast<int64_t>(v.get_uint64());
      return Error();
    }
    return Error::New("json: cannot unmarshal number " + std::to_string(v.get_uint64()) +
                      " into field " + std::string(field) + " of type int64");
  }
  if (v.is_double()) {
    // Fractions, exponents and integers beyond 64 bits all land here.
    return Error::New("json: cannot unmarshal number " + NumberText(v) + " into field " + std::string(field) +
                      " of type int64");
  }
  return TypeError(v, field, "int64");
}

Error Assign(bool& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return Error();
  if (!v.is_bool()) return TypeError(v, field, "bool");
  dst = v.get_bool();
  return Error();
}

Error Assign(double& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return Error();
  if (v.is_int64()) dst = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) dst = static_cast<double>(v.get_uint64());
  else if (!v.is_double()) return TypeError(v, field, "float64");
  else if (!std::isfinite(v.get_double())) {
    // Beyond the range of a double, which is read as infinity.
    return Error::New("json: cannot unmarshal number " + NumberText(v) + " into field " + std::string(field) +
                      " of type float64");
  } else {
    dst = v.get_double();
  }
  return Error();
}

}  // namespace json_bind
}  // namespace web
