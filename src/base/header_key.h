// The usual spelling of HTTP header names: "Content-Type" for
// "content-type", as replies write them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Writes `name` into `out` (reusing its memory) with the first letter and
// each letter after a "-" in upper case and the others in lower case. A
// name that is no token (a byte at or below the space, past ASCII, DEL or
// ":") is written as it is.
void CanonicalHeaderKeyInto(std::string& out, std::string_view name);

// CanonicalHeaderKeyInto into a new string.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace base
