// The texts of the tus 1.0.0 protocol that this endpoint reads and writes:
// its version and extensions, Upload-Metadata, Upload-Checksum and the
// date of Upload-Expires.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/error.h"

namespace tus {

using errors::Error;

inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kExtensions = "creation,creation-with-upload,termination,expiration,checksum";
inline constexpr const char* kChecksumAlgorithms = "sha1,sha256";
inline constexpr const char* kOffsetType = "application/offset+octet-stream";

// Upload-Metadata: comma-separated "key" or "key base64value" pairs; keys
// are unique. Errors: "invalid Upload-Metadata: ..." for an empty or
// repeated key, or a value that is not base64.
std::pair<std::map<std::string, std::string>, Error> ParseMetadata(std::string_view header);

struct Checksum {
  std::string algo;    // "sha1" or "sha256"
  std::string digest;  // raw bytes
};
// Upload-Checksum: "<algorithm> <base64 digest>". Errors: ErrBadChecksum
// for a malformed header or a digest of the wrong length;
// ErrUnsupportedChecksum for another algorithm.
std::pair<Checksum, Error> ParseChecksum(std::string_view header);
extern const Error ErrBadChecksum;          // "invalid Upload-Checksum"
extern const Error ErrUnsupportedChecksum;  // "unsupported checksum algorithm"

// A non-negative decimal without sign or spaces; false for anything else.
bool ParseSize(std::string_view s, int64_t& out);

// RFC 7231's IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HTTPDate(int64_t unix_seconds);

}  // namespace tus
