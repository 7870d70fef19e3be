// JSON text writing shared by the reply renderer, the upload records and
// the token payloads.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace json {

// The escapes of a string literal beyond the quote, the backslash, "\n",
// "\r", "\t" and "\u00XX" for the other control characters.
enum class StringEscapes {
  // The renderer's form: "\b" and "\f" short, U+2028 and U+2029 escaped
  // (they end JavaScript string literals), invalid UTF-8 as the escape
  // \ufffd.
  kGo,
  // The token payload's form: "\b" and "\f" as \u0008 and \u000c, U+2028
  // and U+2029 as they are, invalid UTF-8 as the raw bytes of U+FFFD.
  kMinimal,
};

// Appends `s` as a double-quoted JSON string literal. `escape_html` writes
// "<", ">", "&" as \u003c, \u003e, \u0026. Every byte that starts no
// well-formed UTF-8 sequence is replaced by U+FFFD (in the form `style`
// says), so the result is always valid JSON.
void AppendString(std::string& out, std::string_view s, bool escape_html,
                  StringEscapes style = StringEscapes::kGo);

// Compact JSON: "<", ">", "&", U+2028, U+2029 escaped, invalid UTF-8 as
// U+FFFD, floats in the shortest form. Throws std::domain_error for a
// number JSON cannot hold (NaN, infinities).
std::string Marshal(const boost::json::value& v);
// Marshal, appended to `out`.
void AppendValue(std::string& out, const boost::json::value& v);

}  // namespace json
