#include "src/web/json.h"

#include <boost/json.hpp>

#include "src/web/context.h"
#include "src/web/util.h"

namespace web {

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char b[12];
  std::snprintf(b, sizeof b, "'\\x%02x'", c);
  return b;
}

// Replaces every invalid UTF-8 byte by U+FFFD.
std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; min = 0x10000; }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.append("\xEF\xBF\xBD");
      i += 1;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
  return out;
}

Error TypeError(const boost::json::value& v, std::string_view field, const char* type) {
  return Error::New("json: cannot unmarshal " + json_bind::KindName(v) + " into field " +
                    std::string(field) + " of type " + type);
}

}  // namespace

std::pair<boost::json::value, errors::Error> ReadJSONValue(std::string_view body) {
  size_t start = 0;
  while (start < body.size() && IsJSONSpace(body[start])) ++start;
  if (start == body.size()) return {nullptr, errors::ErrEOF};
  boost::json::parse_options opts;
  opts.max_depth = 10000;
  opts.allow_invalid_utf8 = true;
  boost::json::stream_parser p({}, opts);
  boost::system::error_code ec;
  size_t used = p.write_some(body.data() + start, body.size() - start, ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) {
    size_t at = start + used;
    if (ec == boost::json::error::incomplete || at >= body.size()) {
      return {nullptr, Error::New("unexpected EOF")};
    }
    return {nullptr, Error::New("invalid character " +
                                QuoteChar(static_cast<unsigned char>(body[at])) +
                                " in JSON input at offset " + std::to_string(at))};
  }
  return {p.release(), Error()};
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

// A null member leaves the destination as it was.
Error Assign(std::string& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  const auto& s = v.get_string();
  dst = ValidUTF8(std::string_view(s.data(), s.size()));
  return Error();
}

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
    return Error::New("json: cannot unmarshal number " + web::MarshalJSON(v) + " into field " +
                      std::string(field) + " of type int64");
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
  else if (v.is_double()) dst = v.get_double();
  else return TypeError(v, field, "float64");
  return Error();
}

}  // namespace json_bind
}  // namespace web
