// ShareStore keeps the links that let people without an account download a
// file or folder ("download" links) or upload into a folder without seeing
// it ("upload" links, drops).
//
// A link's record lives in the namespace "shares" under its id: the shared
// client path, the kind, the password's bcrypt hash (empty for none), the
// creation and expiry times and the limits. What changes with use lives
// apart in "shareCounts" under "<id>/<name>" (downloads, uploadedBytes,
// uploadedFiles, lastAccess), so that a count never rewrites the record.
// Revoking deletes both: a revoked link is an unknown one. Both namespaces
// are made by their first write.
//
// The counts that limits check are changed under one mutex, so that two
// requests racing for the last download or the last bytes of a drop never
// both get them. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/kvstore_interface.h"

namespace shares {

using errors::Error;

inline constexpr const char* SharesNs = "shares";
inline constexpr const char* CountsNs = "shareCounts";
inline constexpr const char* KindDownload = "download";
inline constexpr const char* KindUpload = "upload";
// 16 bytes of the system's random source in base64url: 22 letters.
inline constexpr size_t IdBytes = 16;
inline constexpr size_t MaxNoteBytes = 500;

extern const Error ErrShareNotFound;  // "share link not found"
extern const Error ErrShareTooLong;   // "share link record too long: shorten its path or note"
extern const Error ErrUsedUp;         // "this link has been used up"
extern const Error ErrTooManyBytes;   // "this link takes no more bytes"
extern const Error ErrTooManyFiles;   // "this link takes no more files"

// One link. Times are Unix seconds; 0 for "never" (expiresAt) and for
// "not yet" (lastAccess). Limits of 0 limit nothing.
struct Share {
  std::string id;
  std::string path;  // client path, cleaned, with a leading "/"
  std::string kind;  // KindDownload or KindUpload
  std::string pwdHash;
  std::string note;
  int64_t createdAt = 0;
  int64_t expiresAt = 0;
  int64_t maxDownloads = 0;
  int64_t maxBytes = 0;
  int64_t maxFiles = 0;
  // Counts, read from "shareCounts".
  int64_t downloads = 0;
  int64_t uploadedBytes = 0;
  int64_t uploadedFiles = 0;
  int64_t lastAccess = 0;

  bool Expired(int64_t now) const { return expiresAt != 0 && now >= expiresAt; }
  bool UsedUp() const { return kind == KindDownload && maxDownloads > 0 && downloads >= maxDownloads; }
};

// The record's text as stored (everything but the counts and the id).
std::string EncodeShare(const Share& s);
// Errors: "share record: ..." for a text that is not such a record.
Error DecodeShare(std::string_view text, Share& out);

// A new id: IdBytes random bytes, base64url without padding.
// Errors: "fail to read random bytes".
std::pair<std::string, Error> NewShareID();

class ShareStore {
 public:
  // The namespaces are made on the first write. Errors: none yet.
  static std::pair<std::unique_ptr<ShareStore>, Error> New(kvstore::IKVStore* kv);
  explicit ShareStore(kvstore::IKVStore* kv) : kv_(kv) {}

  // Stores a new link under a fresh id (set into s.id).
  // Errors: NewShareID's; ErrShareTooLong; the store's.
  Error Add(Share& s);
  // The link with its counts. Errors: ErrShareNotFound; DecodeShare's.
  std::pair<Share, Error> Get(const std::string& id);
  // Every link with its counts, newest first. A record that does not
  // decode is left out. Errors: the store's.
  std::pair<std::vector<Share>, Error> List();
  // Deletes the link and its counts. Errors: ErrShareNotFound; the store's.
  Error Revoke(const std::string& id);

  // Counts one download unless the link is used up. Errors: ErrUsedUp;
  // Get's; the store's.
  Error CountDownload(const std::string& id);
  // Takes `bytes` and one file of an upload link's allowance.
  // Errors: ErrTooManyFiles, ErrTooManyBytes; Get's; the store's.
  Error ReserveUpload(const std::string& id, int64_t bytes);
  // Gives back what ReserveUpload took, for an announcement that failed
  // after it. Errors: the store's.
  Error ReleaseUpload(const std::string& id, int64_t bytes);
  // Sets lastAccess. Errors: the store's.
  Error Touch(const std::string& id, int64_t now);

 private:
  int64_t count(const std::string& id, std::string_view name);
  Error setCount(const std::string& id, std::string_view name, int64_t v);
  void readCounts(Share& s);

  kvstore::IKVStore* kv_;
  std::mutex mu_;  // the counts' read-check-write
};

// RFC 3339 in UTC with whole seconds ("2027-01-02T20:15:00Z").
std::string FormatTime(int64_t unix);
// A date-time of RFC 3339 (any offset, optional fraction, which is
// dropped) as Unix seconds. Errors: "invalid time: ..." for any other text.
std::pair<int64_t, Error> ParseTime(std::string_view text);

}  // namespace shares
