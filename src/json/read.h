// Reading JSON text into Boost.JSON values, with bad syntax worded the way
// a byte-at-a-time scanner words it.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/json/parse_options.hpp>
#include <boost/json/value.hpp>

#include "src/errors/error.h"

namespace json {

// The white space JSON allows between tokens.
inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the first JSON value of `body`; anything after it is ignored.
// errors::ErrEOF ("EOF") when the body holds only white space, "unexpected
// EOF" when it ends inside the value, "invalid character ..." for bad
// syntax, "json: ..." for what parses but does not fit (numbers beyond
// range). Half a surrogate pair in a \u escape reads as U+FFFD.
std::pair<boost::json::value, errors::Error> ReadValue(std::string_view body);

// ReadValue, then refuses anything but an object ("null" included) with
// "json: cannot unmarshal <kind> into an object".
std::pair<boost::json::value, errors::Error> ReadObject(std::string_view body);

// The kind of a value as the readers' messages name it: "null", "bool",
// "number", "string", "array", "object".
std::string KindName(const boost::json::value& v);

// The options every reader of request bodies parses with: deep nesting
// allowed, invalid UTF-8 let through (the binding mends it).
boost::json::parse_options ReadOptions();

// The error for a document the parser refused with `ec`: the scanner's
// wording of the first syntax error in `doc`, else "json: " and the
// parser's own message.
errors::Error ReadError(std::string_view doc, const boost::system::error_code& ec);

}  // namespace json
