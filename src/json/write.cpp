#include "src/json/write.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include <boost/json.hpp>

#include "src/json/utf8.h"

namespace json {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// One loop per form, chosen once per string: the renderer writes every
// reply through here and the flags must not cost a branch per byte.
template <bool kHTML, bool kGoForm>
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && !(kHTML && (b == '<' || b == '>' || b == '&'))) {
        ++i;
        continue;
      }
      out.append(s.data() + start, i - start);
      out.push_back('\\');
      switch (b) {
        case '\\': case '"': out.push_back(static_cast<char>(b)); break;
        case '\n': out.push_back('n'); break;
        case '\r': out.push_back('r'); break;
        case '\t': out.push_back('t'); break;
        default:
          if (kGoForm && (b == '\b' || b == '\f')) {
            out.push_back(b == '\b' ? 'b' : 'f');
            break;
          }
          out.append("u00");
          out.push_back(kLowerHex[b >> 4]);
          out.push_back(kLowerHex[b & 0xF]);
      }
      ++i;
      start = i;
      continue;
    }
    const size_t len = UTF8SeqLen(s, i);
    if (len == 0) {
      out.append(s.data() + start, i - start);
      out.append(kGoForm ? "\\ufffd" : "\xEF\xBF\xBD");
      ++i;
      start = i;
      continue;
    }
    // U+2028 and U+2029: E2 80 A8 and E2 80 A9.
    if (kGoForm && len == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out.append(s.data() + start, i - start);
      out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + start, s.size() - start);
  out.push_back('"');
}

void AppendFloat(std::string& out, double f) {
  if (std::isnan(f) || std::isinf(f)) {
    throw std::domain_error("json: unsupported value: " + std::to_string(f));
  }
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, f,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  // "e-07" is written "e-7", as the usual JSON writers do.
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, bool escape_html, StringEscapes style) {
  const bool go = style == StringEscapes::kGo;
  if (escape_html) {
    go ? AppendString<true, true>(out, s) : AppendString<true, false>(out, s);
  } else {
    go ? AppendString<false, true>(out, s) : AppendString<false, false>(out, s);
  }
}

void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out.append("null"); break;
    case boost::json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); break;
    case boost::json::kind::int64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_int64());
      out.append(b, r.ptr);
      break;
    }
    case boost::json::kind::uint64: {
      char b[24];
      auto r = std::to_chars(b, b + sizeof b, v.get_uint64());
      out.append(b, r.ptr);
      break;
    }
    case boost::json::kind::double_: AppendFloat(out, v.get_double()); break;
    case boost::json::kind::string: {
      const auto& s = v.get_string();
      AppendString(out, std::string_view(s.data(), s.size()), true);
      break;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        AppendValue(out, e);
      }
      out.push_back(']');
      break;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, std::string_view(kv.key().data(), kv.key().size()), true);
        out.push_back(':');
        AppendValue(out, kv.value());
      }
      out.push_back('}');
      break;
    }
  }
}

std::string Marshal(const boost::json::value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

}  // namespace json
