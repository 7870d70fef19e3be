#include "src/web/util.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "src/base/hex.h"

namespace web {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]. Returns the code point, or -1 for an
// invalid byte (then *len is 1). Overlong forms, surrogates and values past
// U+10FFFF are invalid.
int32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  *len = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  int32_t cp, min;
  // C0 and C1 could only begin overlong forms, and bytes from F5 up only values past U+10FFFF, so
  // none of them is taken as a first byte. The bits then add up byte by byte: E2 82 AC gives 2,
  // then 0x82, then 0x20AC.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2; cp = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3; cp = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4; cp = b0 & 0x07; min = 0x10000;
  } else {
    return -1;
  }
  if (i + n > s.size()) return -1;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A well-formed length does not rule out an overlong form: E0 80 80 decodes to 0, below the
  // minimum of 0x800 for three bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  *len = n;
  return cp;
}

bool IsPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;
  // Space separators other than the ASCII space print as nothing visible.
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F ||
      r == 0x3000) {
    return false;
  }
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of every plane, such as U+FFFE and U+1FFFF, are noncharacters; the
  // mask ignores the plane and the lowest bit, so one test covers them all.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte from 0x80 up would be negative and c >> 4 no valid index into
    // the digits.
    auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

std::pair<std::string, errors::Error> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return {"", errors::Error::New("invalid URL escape \"" + bad + "\"")};
      }
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else if (c == '+') {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return {out, errors::Error()};
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) return std::nullopt;
      out.push_back(static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    // strchr also finds the terminating zero of its list, so a zero byte would otherwise count as
    // a character to keep.
    if (c == 0) keep = false;
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
  return out;
}

std::string FormatDuration(int64_t d) {
  // Filled from the end backwards, because the digits come out lowest first. The longest text, for
  // the smallest int64_t, is "-2562047h47m16.854775808s" with 25 characters, so it fits.
  char buf[32];
  size_t w = sizeof buf;
  // Negating the smallest int64_t directly would overflow; adding 1 before the negation and again
  // after the conversion gives its magnitude.
  uint64_t u = d < 0 ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  bool neg = d < 0;
  // Writes prec decimals without trailing zeros and returns the whole part. For 1500000 and prec 6
  // it writes ".5" and returns 1, which gives "1.5ms"; for 2000000 it writes nothing, not even the
  // point.
  auto fmt_frac = [&](uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmt_int = [&](uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
    } else {
      while (v > 0) {
        buf[--w] = static_cast<char>('0' + v % 10);
        v /= 10;
      }
    }
  };
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // "µ" is two bytes in UTF-8.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    // 3723500000000 leaves ".5" and 3723 seconds, which split into 3, 2 and 1 for "1h2m3.5s". Once
    // there are hours, zero minutes and seconds are written too, as in "1h0m0s".
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string QuoteString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

namespace {

// The escaping of AppendQuoted and AppendEscaped: control and non-printable
// characters and invalid bytes as escapes; quotes and backslashes too when
// `quoting`.
void AppendEscapes(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    // A run of printable ASCII (other than quote and backslash when
    // quoting) goes as it is.
    size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x7F || (quoting && (c == '"' || c == '\\'))) break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    size_t len;
    int32_t r = DecodeRune(s, i, &len);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out.append("\\x");
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      i += 1;
      continue;
    }
    if (quoting && (r == '"' || r == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      out.append(s.data() + i, len);
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default: {
          char b[16];
          if (r < ' ' || r == 0x7F) {
            std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(r));
          } else {
            std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(r));
          }
          out.append(b);
        }
      }
    }
    i += len;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendEscapes(out, s, true);
  out.push_back('"');
}

void AppendEscaped(std::string& out, std::string_view s) { AppendEscapes(out, s, false); }

std::string Escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s);
  return out;
}

void AppendPadded(std::string& out, std::string_view s, size_t width, bool left) {
  size_t cps = 0;
  for (char c : s) {
    // Continuation bytes look like 10xxxxxx, so counting the others gives the number of code
    // points in valid UTF-8 without decoding it. Text longer than width is appended uncut.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++cps;
  }
  if (!left && cps < width) out.append(width - cps, ' ');
  out.append(s);
  if (left && cps < width) out.append(width - cps, ' ');
}

std::string PadCodePoints(std::string_view s, size_t width, bool left) {
  // An invalid byte counts as one character, as it is shown as one.
  size_t cps = 0;
  for (size_t i = 0; i < s.size(); ++cps) {
    size_t len;
    DecodeRune(s, i, &len);
    i += len;
  }
  if (cps >= width) return std::string(s);
  std::string pad(width - cps, ' ');
  return left ? std::string(s) + pad : pad + std::string(s);
}

namespace {

// Calls f with each decoded value of `key`, in order, while f returns true.
// Pairs holding ";" and those that do not decode are skipped.
template <class F>
void forEachQueryValue(std::string_view q, std::string_view key, F f) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto [dk, kerr] = QueryUnescape(k);
    if (kerr) continue;
    auto [dv, verr] = QueryUnescape(v);
    if (verr) continue;
    if (dk == key && !f(std::move(dv))) return;
  }
}

}  // namespace

std::string QueryValue(std::string_view q, std::string_view key) {
  std::string out;
  forEachQueryValue(q, key, [&out](std::string v) {
    out = std::move(v);
    return false;
  });
  return out;
}

std::vector<std::string> QueryValues(std::string_view q, std::string_view key) {
  std::vector<std::string> out;
  forEachQueryValue(q, key, [&out](std::string v) {
    out.push_back(std::move(v));
    return true;
  });
  return out;
}

std::string HTTPDate(int64_t secs) {
  time_t t = static_cast<time_t>(secs);
  struct tm tm;
  gmtime_r(&t, &tm);
  char b[64];
  // The day and month names follow the LC_TIME locale; they are the English ones HTTP needs in the
  // "C" locale, in which a program starts.
  size_t n = std::strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(b, n);
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  std::string str(s);
  // RFC 1123, RFC 850 and asctime forms, all in GMT.
  static const char* const kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                         "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    struct tm tm;
    // A format that failed halfway may have filled some fields, so each attempt starts from zero.
    std::memset(&tm, 0, sizeof tm);
    const char* end = strptime(str.c_str(), f, &tm);
    // Text left over after the date makes the format fail. timegm reads the fields as UTC,
    // whatever the local time zone is.
    if (end != nullptr && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

}  // namespace web
