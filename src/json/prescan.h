// The pass over a request body before it is parsed that finds the long
// plain texts of the top-level object's members (an upload chunk's
// megabytes of base64), so that the parser can be spared them and they
// need no copy. Vectorised: it is the one look most of those bytes get.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace json {

// Member strings shorter than this are copied into the document as usual.
inline constexpr size_t kLeaveOutMin = 4096;

// A string literal of a top-level member value, found before parsing:
// [open] and [close] are its quotes, and nothing between them needs the
// parser (no escape, no control byte).
struct LongText {
  size_t open, close;
  bool ascii;  // no byte past ASCII either
};

// The long plain string values of the top-level object's members, in order,
// found by following only the structure (brackets, strings, colons) of the
// document's first value. What it makes of a malformed document does not
// matter: the parser reports the error before reaching a text it would
// have seen differently, and the handler checks that each left-out text
// falls where a member value begins.
std::vector<LongText> FindLongTexts(std::string_view doc);

}  // namespace json
