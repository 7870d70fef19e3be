#include "byteranges/range.h"

#include <limits>
#include <string_view>

namespace byteranges {

namespace {

// A fixed ASCII set, so the answer does not change with the locale as std::isspace's can.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Only narrows the view: the result still points into the caller's text, and is empty when s is
// all blanks.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "prefix" followed by the parser's message, the way the messages wrap it.
Error withCause(const char* prefix, const Error& cause) {
  return Error::New(std::string(prefix) + " " + cause.Message());
}

}  // namespace

std::pair<int64_t, Error> parseInt64(const std::string& s) {
  auto fail = [&](const char* why) {
    return std::pair<int64_t, Error>{0, Error::New("parsing \"" + s + "\": " + why)};
  };
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  // Catches both the empty string and a lone sign, which the digit loop below would let through as
  // 0.
  if (i == s.size()) return fail("invalid syntax");
  // Accumulate as unsigned so that the most negative value fits.
  uint64_t v = 0;
  // The negative range reaches one further than the positive one, so the bound on the magnitude
  // depends on the sign.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    if (overflow) continue;  // keep scanning: a bad digit later is a syntax error
    uint64_t d = uint64_t(c - '0');
    // Tests before multiplying, so v * 10 + d never passes limit. With limit 9223372036854775807
    // and v 922337203685477580, the digit 7 still fits, while 8 lowers the quotient to
    // 922337203685477579 and counts as overflow.
    if (v > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  if (overflow) return fail("value out of range");
  // The magnitude of the minimum does not fit in int64_t, so it cannot be cast and negated like
  // the others.
  if (neg) return {v == limit ? std::numeric_limits<int64_t>::min() : -int64_t(v), Error()};
  return {int64_t(v), Error()};
}

// Stores text only; the integer fields stay 0 until checkParts has run.
Part NewPart(std::string contentType, std::string rangeStart, std::string rangeEnd,
             std::string fileSize) {
  Part p;
  p.contentType = std::move(contentType);
  p.rangeStart = std::move(rangeStart);
  p.rangeEnd = std::move(rangeEnd);
  p.fileSize = std::move(fileSize);
  return p;
}

namespace {

// Calls f(first, last) with the trimmed texts either side of the first "-"
// of every non-empty piece between commas, in order; stops at f's first
// error. Errors: "- not found" for a piece without "-", or f's error.
template <class F>
Error forEachRange(std::string_view ranges, F f) {
  while (true) {
    size_t comma = ranges.find(',');
    std::string_view piece = trim(ranges.substr(0, comma));
    if (!piece.empty()) {
      size_t dash = piece.find('-');
      if (dash == std::string_view::npos) return Error::New("- not found");
      if (Error err = f(trim(piece.substr(0, dash)), trim(piece.substr(dash + 1)))) return err;
    }
    if (comma == std::string_view::npos) return Error();
    ranges.remove_prefix(comma + 1);
  }
}

// Resolves and checks one part (the errors are RangeToParts' for a part).
Error checkPart(Part& p) {
  // 1. The file size, known or "*".
  if (p.fileSize == "*") {
    p.fileSizeInt = -1;
  } else {
    auto [size, err] = parseInt64(p.fileSize);
    if (err) return withCause("invalid file size", err);
    if (size <= 0) return Error::New("invalid file size");
    p.fileSizeInt = size;
  }
  const bool known = p.fileSizeInt >= 0;

  // 2. An end position, or the N of a suffix range -N.
  if (!p.rangeEnd.empty()) {
    auto [end, err] = parseInt64(p.rangeEnd);
    if (err) return withCause("invalid range end", err);
    if (end < 0 || (known && end >= p.fileSizeInt)) return Error::New("invalid range end");
    p.rangeEndInt = end;
    if (p.rangeStart.empty()) {
      if (!known) return Error::New("file size is unknown");
      p.rangeStartInt = p.fileSizeInt - end;
      p.rangeEndInt = p.fileSizeInt - 1;
      return Error();
    }
  } else {
    // 3. An open range A- runs to the last byte.
    if (!known) return Error::New("range end equals to file size while file size is unknown");
    if (p.rangeStart.empty()) return Error::New("both start and end are empty");
    p.rangeEndInt = p.fileSizeInt - 1;
  }

  // 4. The start position.
  auto [start, err] = parseInt64(p.rangeStart);
  if (err) return withCause("invalid range start", err);
  if (start < 0 || (known && start >= p.fileSizeInt) ||
      (!p.rangeEnd.empty() && start > p.rangeEndInt)) {
    return Error::New("invalid range start");
  }
  p.rangeStartInt = start;
  return Error();
}

}  // namespace

std::pair<std::vector<Part>, Error> RangeToParts(const std::string& rangeValue,
                                                 const std::string& respContentType,
                                                 const std::string& respFileSize,
                                                 RangeBudget* budget) {
  std::vector<Part> parts;
  if (rangeValue.empty()) return {parts, Error()};
  static constexpr std::string_view kPrefix = "bytes=";
  if (rangeValue.size() < kPrefix.size() || rangeValue.compare(0, kPrefix.size(), kPrefix) != 0) {
    return {{}, Error::New("byte= not found")};
  }
  std::string_view rest(rangeValue);
  rest.remove_prefix(kPrefix.size());
  // Every piece is split before any is checked: a missing "-" anywhere is
  // the fault reported.
  if (Error err = forEachRange(rest, [](std::string_view, std::string_view) { return Error(); })) {
    return {{}, err};
  }
  // Then each part is made and checked in order. Past an exceeded budget
  // the rest is still checked but nothing more is kept, so a header of a
  // megabyte of ranges costs no more memory than kMaxRanges parts.
  Error err = forEachRange(rest, [&](std::string_view first, std::string_view last) {
    Part p = NewPart(respContentType, std::string(first), std::string(last), respFileSize);
    if (Error cerr = checkPart(p)) return cerr;
    if (budget != nullptr) {
      budget->Add(p.Length());
      if (budget->Exceeded()) {
        parts.clear();
        return Error();
      }
    }
    parts.push_back(std::move(p));
    return Error();
  });
  if (err) return {{}, err};
  return {parts, Error()};
}

}  // namespace byteranges
