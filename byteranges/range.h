// Range header values ("bytes=0-499,-200") turned into checked byte ranges.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "byteranges/range_budget.h"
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
// With a budget, every part is counted in it, and a value that exceeds it
// gives no parts and no error (the caller sends the whole file); the rest
// of such a value is still checked, so a refusal stays a refusal.
// Errors: "byte= not found", "- not found" (for any piece, before any part
// is checked), or for the first faulty part: "invalid file size", "invalid
// range end", "invalid range start" (each followed by the parser's text
// when a number does not parse), "file size is unknown", "range end equals
// to file size while file size is unknown", "both start and end are empty".
std::pair<std::vector<Part>, Error> RangeToParts(const std::string& rangeValue,
                                                 const std::string& respContentType,
                                                 const std::string& respFileSize,
                                                 RangeBudget* budget = nullptr);

// Signed 64-bit decimal with an optional sign.
// Errors: "parsing \"s\": ..." naming the text and what is wrong.
std::pair<int64_t, Error> parseInt64(const std::string& s);

}  // namespace byteranges
