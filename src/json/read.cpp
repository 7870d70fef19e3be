#include "src/json/read.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include <boost/json/stream_parser.hpp>

#include "src/json/utf8.h"

namespace json {

namespace {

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
  auto isSpace = [](unsigned char c) { return IsSpace(static_cast<char>(c)); };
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

}  // namespace

boost::json::parse_options ReadOptions() {
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  return opts;
}

// The syntax is worded after the scanner's state; what parses but does not
// fit the reader (numbers beyond its range) keeps the parser's text.
errors::Error ReadError(std::string_view doc, const boost::system::error_code& ec) {
  std::string msg = SyntaxMessage(doc);
  if (msg.empty()) msg = "json: " + ec.message();
  return errors::Error::New(msg);
}

std::pair<boost::json::value, errors::Error> ReadValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  if (start == body.size()) return {nullptr, errors::ErrEOF};
  const std::string_view doc = body.substr(start);
  std::string mended;
  const std::string_view parsed = MendSurrogates(doc, mended) ? std::string_view(mended) : doc;
  boost::json::stream_parser p({}, ReadOptions());
  boost::system::error_code ec;
  p.write_some(parsed.data(), parsed.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return {nullptr, ReadError(doc, ec)};
  return {p.release(), errors::Error()};
}

std::pair<boost::json::value, errors::Error> ReadObject(std::string_view body) {
  auto [v, err] = ReadValue(body);
  if (err) return {nullptr, err};
  if (!v.is_object()) {
    return {nullptr,
            errors::Error::New("json: cannot unmarshal " + KindName(v) + " into an object")};
  }
  return {std::move(v), errors::Error()};
}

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

}  // namespace json
