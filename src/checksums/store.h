// Store: the SHA-256 of stored files, in the key-value store's bucket
// "checksums", keyed by the file's storage path ("files/a/b.txt"). Each
// record names the size and modification time the digest was taken at, so
// a file changed outside the server is seen to be stale rather than served
// a wrong digest. Moves carry records along (a folder's: every entry below
// it) and deletes drop them; every upload path puts the digest it computed
// while writing (PutFinished).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/kvstore/kvstore_interface.h"

namespace checksums {

using errors::Error;

inline constexpr const char* kBucket = "checksums";

struct Record {
  std::string sha256;  // 64 lowercase hex digits
  int64_t size = 0;
  int64_t mod_sec = 0;  // the file's modification time when hashed
  int64_t mod_nsec = 0;

  // Whether the record still describes a file with this size and time.
  bool Matches(const fs::FileInfo& info) const;
};

// {"sha256":..,"size":..,"modSec":..,"modNsec":..}.
std::string EncodeRecord(const Record& r);
// Errors: "checksum record: ..." for a text that is not such a record.
Error DecodeRecord(const std::string& text, Record& out);
// The seconds and nanoseconds of a file's modification time.
std::pair<int64_t, int64_t> ModTimeOf(const fs::FileInfo& info);

class Store {
 public:
  explicit Store(kvstore::IKVStore* kv) : kv_(kv) {}

  // Every operation may fail with the store's error, passed on.
  Error Put(const std::string& path, const Record& r);
  // The record of `path`; found is false for none (or one that does not
  // decode).
  std::pair<Record, bool> Get(const std::string& path);
  // Re-keys the record of `old_path` and of every path below it to
  // `new_path`; records already at or below `new_path` are dropped first.
  // Nothing stored is no error.
  Error Move(const std::string& old_path, const std::string& new_path);
  // Drops the record of `path` and of every path below it. Nothing stored
  // is no error.
  Error Drop(const std::string& path);

  // After an upload put its finished file at `path`: stats it and stores
  // `sha256_hex`, or, when the caller has no digest (its running state was
  // lost with a restart), reads the file once and stores that.
  // Errors: Stat's and the read's from the file system; Put's.
  Error PutFinished(fs::ISimpleFS& fsys, const std::string& path, const std::optional<std::string>& sha256_hex);

  // The digest of the file at `path`: the stored one while it matches the
  // file's size and time, else computed now and stored.
  // Errors: Stat's; ErrIsDir for a folder; Compute's; Put's.
  std::pair<Record, Error> Lookup(fs::ISimpleFS& fsys, const std::string& path);

 private:
  kvstore::IKVStore* kv_;
};

extern const Error ErrIsDir;    // "not a file"
extern const Error ErrChanged;  // "file changed while it was hashed"

// Reads the file at `path` whole and hashes it; the record names the size
// and time of the file as it was before and after the read (retried a few
// times while it changes under the read).
// Errors: Stat's, GetFileReader's and the reader's; ErrIsDir; ErrChanged
// when every try saw the file change.
std::pair<Record, Error> Compute(fs::ISimpleFS& fsys, const std::string& path);

}  // namespace checksums
