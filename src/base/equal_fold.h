// Case-insensitive comparison of ASCII letters: how header names, media
// types and JSON member names are matched. Inline: header lookups call it
// for every header of every request.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Whether `a` and `b` are equal once A-Z are taken as a-z; every other byte
// (those past ASCII included) must match exactly.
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

}  // namespace base
