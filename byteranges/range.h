// Range header values ("bytes=0-499,-200") turned into checked byte ranges.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace byteranges {

using errors::Error;

// One requested byte range, as written in the header and resolved against
// the file size. fileSize is decimal digits or "*" (size unknown).
struct Part {
  std::string contentType;
  std::string rangeStart;  // trimmed; empty for a suffix range (-N)
  std::string rangeEnd;    // trimmed; empty for an open range (A-)
  std::string fileSize;
  int64_t rangeStartInt = 0;  // first byte
  int64_t rangeEndInt = 0;    // last byte, inclusive
  int64_t fileSizeInt = 0;    // -1 when fileSize is "*"

  int64_t Length() const { return rangeEndInt - rangeStartInt + 1; }
};

Part NewPart(std::string contentType, std::string rangeStart, std::string rangeEnd,
             std::string fileSize);

// Parses a Range value against the file size text. An empty value gives no
// parts and no error. Parts keep the header's order and may overlap.
// Errors: "byte= not found", "- not found", or checkParts'.
std::pair<std::vector<Part>, Error> RangeToParts(const std::string& rangeValue,
                                                 const std::string& respContentType,
                                                 const std::string& respFileSize);

// Resolves and checks every part in order; the first failure is returned.
// Errors: "invalid file size", "invalid range end", "invalid range start"
// (each followed by the parser's text when a number does not parse),
// "file size is unknown", "range end equals to file size while file size is
// unknown", "both start and end are empty".
Error checkParts(std::vector<Part>& parts);

// Signed 64-bit decimal with an optional sign.
// Errors: "parsing \"s\": ..." naming the text and what is wrong.
std::pair<int64_t, Error> parseInt64(const std::string& s);

}  // namespace byteranges
