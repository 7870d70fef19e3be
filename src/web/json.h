// Reading a request body as one JSON value, the way Context::BindJSON needs,
// and the small helpers every reader of JSON records shares.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "src/errors/error.h"

namespace web {

// Reads the first JSON value of `body`; anything after it is ignored.
// "EOF" when the body holds only white space, "unexpected EOF" when it ends
// inside the value, "invalid character ..." for bad syntax.
std::pair<boost::json::value, errors::Error> ReadJSONValue(std::string_view body);

// ReadJSONValue, then refuses anything but an object ("null" included).
std::pair<boost::json::value, errors::Error> ReadJSONObject(std::string_view body);

namespace json_bind {

// Case-insensitive comparison of ASCII letters, as member names and header
// names are matched.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The kind of a value as the readers' messages name it: "null", "bool",
// "number", "string", "array", "object".
std::string KindName(const boost::json::value& v);

}  // namespace json_bind

}  // namespace web
