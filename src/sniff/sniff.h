// Content-type sniffing by the pattern-matching algorithm of the WHATWG
// MIME Sniffing Standard.
#pragma once

#include <string>
#include <string_view>

namespace sniff {

// The number of leading bytes considered.
inline constexpr size_t kSniffLen = 512;

// Always a valid media type: "application/octet-stream" when nothing fits,
// "text/plain; charset=utf-8" for bytes free of binary control codes
// (the empty input included).
std::string DetectContentType(std::string_view data);

}  // namespace sniff
