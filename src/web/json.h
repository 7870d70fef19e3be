// Reading a request body as one JSON value, the way Context::BindJSON needs.
#pragma once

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

}  // namespace web
