// base64 in the two forms ferrydock uses: the standard alphabet with "="
// padding (upload chunks) and the URL alphabet without padding (session
// tokens). Decoding skips CR and LF anywhere in the input and refuses every
// other byte outside the alphabet with "illegal base64 data at input byte N",
// N being the offset of the offending byte in the input.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/error.h"

namespace base64 {

// Length of the encoded text of n bytes.
size_t StdEncodedLen(size_t n);
size_t RawURLEncodedLen(size_t n);
// Upper bound of the decoded length of n input characters.
size_t StdDecodedMaxLen(size_t n);
size_t RawURLDecodedMaxLen(size_t n);

std::string StdEncode(std::string_view src);
std::string RawURLEncode(std::string_view src);

// Decodes src. On failure the error names the offset of the first bad byte
// and the string holds the bytes decoded before it.
std::pair<std::string, errors::Error> StdDecode(std::string_view src);
std::pair<std::string, errors::Error> RawURLDecode(std::string_view src);

// Decodes into a caller buffer of at least StdDecodedMaxLen(src.size())
// (RawURLDecodedMaxLen) bytes and returns the number of bytes written. A
// smaller buffer is a programming fault (std::invalid_argument). Bytes of
// dst past the returned count may have been overwritten.
std::pair<size_t, errors::Error> StdDecodeTo(std::string_view src, std::span<char> dst);
std::pair<size_t, errors::Error> RawURLDecodeTo(std::string_view src, std::span<char> dst);

}  // namespace base64
