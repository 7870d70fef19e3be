#include "src/tus/protocol.h"

#include <cstdio>
#include <ctime>

#include "src/base/http_space.h"
#include "src/base64/base64.h"

namespace tus {

const Error ErrBadChecksum = Error::New("invalid Upload-Checksum");
const Error ErrUnsupportedChecksum = Error::New("unsupported checksum algorithm");

std::pair<std::map<std::string, std::string>, Error> ParseMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  auto fail = [](const std::string& why) {
    return std::pair<std::map<std::string, std::string>, Error>{{}, Error::New("invalid Upload-Metadata: " + why)};
  };
  header = base::TrimHTTPSpace(header);
  if (header.empty()) return {out, Error()};
  while (true) {
    const size_t comma = header.find(',');
    std::string_view pair = base::TrimHTTPSpace(header.substr(0, comma));
    const size_t space = pair.find(' ');
    const std::string key(pair.substr(0, space));
    std::string_view value = space == std::string_view::npos ? std::string_view() : base::TrimHTTPSpace(pair.substr(space + 1));
    if (key.empty()) return fail("empty key");
    if (out.count(key)) return fail("repeated key " + key);
    auto [decoded, err] = base64::StdDecode(value);
    if (err) return fail("value of " + key + " is not base64");
    out.emplace(key, std::move(decoded));
    if (comma == std::string_view::npos) break;
    header = header.substr(comma + 1);
  }
  return {out, Error()};
}

std::pair<Checksum, Error> ParseChecksum(std::string_view header) {
  header = base::TrimHTTPSpace(header);
  const size_t space = header.find(' ');
  if (space == std::string_view::npos) return {Checksum(), ErrBadChecksum};
  Checksum c;
  c.algo = std::string(header.substr(0, space));
  size_t want = 0;
  if (c.algo == "sha1") want = 20;
  else if (c.algo == "sha256") want = 32;
  else return {Checksum(), ErrUnsupportedChecksum};
  auto [raw, err] = base64::StdDecode(base::TrimHTTPSpace(header.substr(space + 1)));
  if (err || raw.size() != want) return {Checksum(), ErrBadChecksum};
  c.digest = std::move(raw);
  return {c, Error()};
}

bool ParseSize(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  out = v;
  return true;
}

std::string HTTPDate(int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace tus
