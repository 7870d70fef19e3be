// The value of one hexadecimal digit, as percent escapes, JSON's \u
// escapes and the configuration's text escapes spell them. Inline: URL
// decoding calls it for every escaped byte.
#pragma once

namespace base {

// 0-15 for 0-9, a-f and A-F; -1 for any other byte.
inline int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace base
