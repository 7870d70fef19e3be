// Upload records, temporary paths and the per-upload lock.
//
// A record {realFilePath, size, uploaded} lives in the key-value store, in
// the namespace "uploads/<user>" under the upload's temporary path, so an
// upload survives a restart. The changing section of every upload endpoint
// runs under a named lock of the store (AutoLocker), so two requests for the
// same user and upload never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "src/errors/error.h"
#include "src/kvstore/kvstore_interface.h"

namespace web {
class Context;
}

namespace fileshdr {

using errors::Error;

inline constexpr const char* uploadsPrefix = "uploads";
// The store's string limit, as the server builds the store: a record
// longer than this cannot be stored.
inline constexpr size_t maxRecordLen = 1024;

extern const Error ErrCreateExisting;   // "create upload info which already exists"
extern const Error ErrGreaterThanSize;  // "uploaded is greater than file size"
extern const Error ErrNotFound;         // "upload info not found"

struct UploadInfo {
  std::string RealFilePath;  // "realFilePath": the client path, byte for byte
  int64_t Size = 0;          // "size": declared size of the finished file
  int64_t Uploaded = 0;      // "uploaded": bytes received, the next offset
};

// Compact JSON, keys in field order, "<", ">", "&" escaped as \u003c,
// \u003e, \u0026 and invalid UTF-8 replaced by U+FFFD.
std::string EncodeUploadInfo(const UploadInfo& info);
// Any JSON object: keys matched without regard to case, others ignored.
// Errors: "json: ..." for a malformed text or a member of the wrong type.
Error DecodeUploadInfo(std::string_view text, UploadInfo& out);
// The same record as a JSON value, for replies.
boost::json::value UploadInfoJSON(const UploadInfo& info);
// A JSON string literal with the escaping above.
void AppendJSONString(std::string& out, std::string_view s);

// "uploads/<user>".
std::string UploadNS(const std::string& user);
// "uploadings/" + the SHA-1 of the client path in 40 lowercase hex digits.
std::string getTmpPath(const std::string& file_path);
// "<user>/<tmpPath>".
std::string lockName(const std::string& user, const std::string& tmp_path);

class UploadMgr {
 public:
  explicit UploadMgr(kvstore::IKVStore* kv) : kv_(kv) {}

  // Every operation may also fail with the store's error, passed on.
  // A new record with nothing received yet. Errors: ErrCreateExisting;
  // "can not set string value longer than 1024" when even the record's
  // final form would not fit the store.
  Error AddInfo(const std::string& user, const std::string& file_path, const std::string& tmp_path,
                int64_t file_size);
  // Stores a new received count; never above the declared size.
  // Errors: GetInfo's; ErrGreaterThanSize.
  Error SetInfo(const std::string& user, const std::string& tmp_path, int64_t new_uploaded);
  // The stored client path, size, uploaded count.
  // Errors: ErrNotFound; DecodeUploadInfo's for a damaged record.
  std::tuple<std::string, int64_t, int64_t, Error> GetInfo(const std::string& user, const std::string& tmp_path);
  // An absent record is no error. Errors: kvstore::ErrBucketNotFound when
  // the user has no records at all.
  Error DelInfo(const std::string& user, const std::string& tmp_path);
  // Every record of the user, in no particular order.
  // Errors: kvstore::ErrBucketNotFound for a user without records;
  // DecodeUploadInfo's.
  std::pair<std::vector<UploadInfo>, Error> ListInfo(const std::string& user);

 private:
  kvstore::IKVStore* kv_;
};

std::unique_ptr<UploadMgr> NewUploadMgr(kvstore::IKVStore* kv);

// The reply a locked section produces. It is written to the client only
// after the lock is released, so a client that waits for each reply before
// its next chunk never meets a lock still held for the previous one.
struct LockedReply {
  enum class Kind { None, Success, Error, Record };
  Kind kind = Kind::None;
  int code = 200;
  boost::json::value body;  // Record only
  Error err;                // Error only: also goes to the request's error list

  void Success(int c);                       // the envelope's {"msg": name of c}
  void Fail(int c, const Error& e);          // the envelope's {"error": e's text}
  void Record(int c, boost::json::value b);  // the record itself
};

// Runs one section of an upload endpoint under the store's lock `key`.
class AutoLocker {
 public:
  AutoLocker(kvstore::IKVStore* kv, web::Context& c, std::string key)
      : kv_(kv), c_(c), key_(std::move(key)) {}

  // TryLock (never waits), run the section, Unlock on every way out. A
  // refused lock answers 500 "fail to lock the file" and skips the section.
  // A fault inside the section is printed on standard output and stops
  // here; a section it stopped before any reply is answered 500 with an
  // empty body. The section's reply is written after the unlock. A body
  // that never arrived (web::BodyCut) unlocks and passes on, unreplied.
  void Exec(const std::function<void(LockedReply&)>& section);

 private:
  // Releases the lock; a failure is printed on standard output.
  void unlock();

  kvstore::IKVStore* kv_;
  web::Context& c_;
  std::string key_;
};

// Writes a LockedReply through the reply envelope (src/handlers/util).
void WriteReply(web::Context& c, const LockedReply& r);

}  // namespace fileshdr
