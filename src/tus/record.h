// Upload records of the tus endpoint: one per unfinished upload, in the
// key-value store's bucket "tus/uploads" under the upload's id, so an
// upload survives a restart. The record counts only bytes that are synced
// in its temporary file ("uploadings/tus/<id>"); the temporary file may hold
// more (a PATCH killed before its record moved), which a later PATCH at the
// recorded offset overwrites.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "src/errors/error.h"
#include "src/kvstore/kvstore_interface.h"

namespace tus {

using errors::Error;

inline constexpr const char* kBucket = "tus/uploads";
// The temporary files' folder, inside the upload folder but apart from the
// JSON uploads' files, whose start-up sweep leaves folders alone.
inline constexpr const char* kTmpDir = "uploadings/tus";

struct Record {
  std::string user;       // who created it
  std::string path;       // the finished file's client path (folder + filename)
  std::string metadata;   // Upload-Metadata as the client sent it, for HEAD
  int64_t size = 0;       // Upload-Length
  int64_t offset = 0;     // bytes received and synced
  int64_t expires = 0;    // Unix seconds: removed after this without a PATCH
};

std::string EncodeRecord(const Record& r);
// Errors: "tus record: ..." for a text that is not a record.
Error DecodeRecord(const std::string& text, Record& out);

// "uploadings/tus/<id>".
std::string TmpPath(const std::string& id);
// 32 random lowercase hex digits. Throws when the system has no random bytes.
std::string NewID();
// Whether `id` has NewID's form (anything else is not looked up).
bool IsID(const std::string& id);

class RecordStore {
 public:
  explicit RecordStore(kvstore::IKVStore* kv) : kv_(kv) {}

  // Every operation may fail with the store's error, passed on. The
  // bucket is made by the first Put; before it, List finds nothing.
  Error Put(const std::string& id, const Record& r);
  // found is false for no record; a record that does not decode is an error.
  std::tuple<Record, bool, Error> Get(const std::string& id);
  Error Del(const std::string& id);
  // Every record by id; those that do not decode are left out.
  std::pair<std::map<std::string, Record>, Error> List();

 private:
  kvstore::IKVStore* kv_;
};

}  // namespace tus
