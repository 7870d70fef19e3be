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
std::pair<std::vector<Part>, Error> RangeToParts(const std::string& rangeValue,
                                                 const std::string& respContentType,
                                                 const std::string& respFileSize);

// Resolves and checks every part in order; the first failure is returned.
Error checkParts(std::vector<Part>& parts);

// Signed 64-bit decimal with an optional sign; the error names the text.
std::pair<int64_t, Error> parseInt64(const std::string& s);

}  // namespace byteranges
