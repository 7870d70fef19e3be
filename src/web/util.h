// Small text helpers of the web layer: URL escaping, duration and
// quoted-string formatting, HTTP dates (path cleaning is base::CleanPath,
// the compact JSON writer json::Marshal).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace web {

// Query escaping: everything but A-Z a-z 0-9 - _ . ~ as %XX, space as "+".
std::string QueryEscape(std::string_view s);
// Undoes QueryEscape ("+" is a space); an error on a malformed escape.
std::pair<std::string, errors::Error> QueryUnescape(std::string_view s);
// Percent-decoding of a URL path ("+" stays "+"); nullopt when malformed.
std::optional<std::string> PathUnescape(std::string_view s);
// Escapes a decoded path for a Location header (keeps "/" and the
// characters allowed in a path segment).
std::string PathEscape(std::string_view s);

// A duration in nanoseconds written as "1h2m3.5s", "1.5ms", "250µs", "0s".
std::string FormatDuration(int64_t ns);

// A double-quoted string with quotes, backslashes and control or
// non-printable characters escaped.
std::string QuoteString(std::string_view s);
void AppendQuoted(std::string& out, std::string_view s);
// The same escapes without the quotes, and with quotes and backslashes
// kept as they are: for client input inside a line of the log (error
// texts, addresses), which then stays on its line and sends a terminal no
// control sequence, while an ordinary text reads as before.
std::string Escaped(std::string_view s);
void AppendEscaped(std::string& out, std::string_view s);

// Pads `s` to `width` code points (right-aligned unless `left`).
std::string PadCodePoints(std::string_view s, size_t width, bool left);
void AppendPadded(std::string& out, std::string_view s, size_t width, bool left);

// First value of `key` in a raw query; "" when absent.
std::string QueryValue(std::string_view raw_query, std::string_view key);
// Every value of `key` in a raw query, in order; empty when absent.
std::vector<std::string> QueryValues(std::string_view raw_query, std::string_view key);

// HTTP date (RFC 1123, GMT) of Unix seconds, and its parser.
std::string HTTPDate(int64_t unix_seconds);
std::optional<int64_t> ParseHTTPDate(std::string_view s);

}  // namespace web
