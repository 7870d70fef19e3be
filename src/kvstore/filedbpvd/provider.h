// FileDBPvd: the key-value store kept in one database file, ferrydock.db,
// in the storage root. Every operation is one engine transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/kvstore/filedbpvd/db/db.h"
#include "src/kvstore/kvstore_interface.h"

namespace filedbpvd {

using errors::Error;

// "bucket not found": the store's value, which the engine returns as well.
using kvstore::ErrBucketNotFound;

// The typed buckets, created at every open in this order.
inline constexpr const char* kTypedBuckets[] = {"bools", "ints", "int64s", "floats", "strings", "locks"};
inline constexpr const char* kDBFileName = "ferrydock.db";

// Stored forms of values.
std::string EncodeInt64(int64_t v);  // zigzag varint, 1 to 10 bytes
// Decodes a signed varint; the bytes read, 0 when input ends too early,
// negative on overflow (as the usual varint readers report).
int DecodeInt64(std::string_view b, int64_t* v);
std::string float64ToBytes(double v);  // 64 bytes
double bytesToFloat64(std::string_view b);

class FileDBPvd : public kvstore::IKVStore {
 public:
  FileDBPvd(std::string dbPath, std::unique_ptr<kvdb::DB> db, int64_t maxStrLen)
      : dbPath_(std::move(dbPath)), db_(std::move(db)), maxStrLen_(maxStrLen) {}

  // Closes the database and releases its file lock. Errors: none today.
  Error Close();
  // Deletes every key of "locks" in one transaction. Run at start-up: a
  // process that died inside a locked section leaves its lock behind.
  // Errors: ErrBucketNotFound when "locks" was deleted; the engine's.
  Error ClearLocks();
  // The names of all namespaces, the typed buckets included, in key order,
  // for start-up work that must visit every user's records.
  // Errors: the damage met while reading them.
  std::pair<std::vector<std::string>, Error> Namespaces();

  Error AddNamespace(const std::string& ns) override;
  Error DelNamespace(const std::string& ns) override;

  Error DelBool(const std::string& key) override;
  std::pair<bool, bool> GetBool(const std::string& key) override;
  Error SetBool(const std::string& key, bool val) override;

  Error DelFloat(const std::string& key) override;
  std::pair<double, bool> GetFloat(const std::string& key) override;
  Error SetFloat(const std::string& key, double val) override;

  Error DelInt(const std::string& key) override;
  std::pair<int64_t, bool> GetInt(const std::string& key) override;
  Error SetInt(const std::string& key, int64_t val) override;

  Error DelInt64(const std::string& key) override;
  std::pair<int64_t, bool> GetInt64(const std::string& key) override;
  Error SetInt64(const std::string& key, int64_t val) override;

  Error DelInt64In(const std::string& ns, const std::string& key) override;
  std::pair<int64_t, bool> GetInt64In(const std::string& ns, const std::string& key) override;
  Error SetInt64In(const std::string& ns, const std::string& key, int64_t val) override;
  std::pair<std::map<std::string, int64_t>, Error> ListInt64sIn(const std::string& ns) override;

  Error DelString(const std::string& key) override;
  std::pair<std::string, bool> GetString(const std::string& key) override;
  Error SetString(const std::string& key, const std::string& val) override;

  Error DelStringIn(const std::string& ns, const std::string& key) override;
  std::pair<std::string, bool> GetStringIn(const std::string& ns, const std::string& key) override;
  Error SetStringIn(const std::string& ns, const std::string& key, const std::string& val) override;
  std::pair<std::map<std::string, std::string>, Error> ListStringsIn(const std::string& ns) override;

  Error TryLock(const std::string& key) override;
  Error Unlock(const std::string& key) override;

  // The database file as of one read-only transaction (kvdb::Snapshot).
  // Errors: "database not open"; ErrCorrupt for a damaged free list.
  std::pair<kvstore::StoreSnapshot, Error> Snapshot() override;

  const std::string& DBPath() const { return dbPath_; }
  kvdb::DB& Engine() { return *db_; }

 private:
  // Copies at most `limit` bytes of a plain value into a zero-filled buffer
  // of that size (found false when namespace or key is absent).
  std::pair<std::string, bool> read(std::string_view ns, std::string_view key, size_t limit, bool pad);
  Error put(std::string_view ns, std::string_view key, std::string_view value);
  Error del(std::string_view ns, std::string_view key);

  std::string dbPath_;
  std::unique_ptr<kvdb::DB> db_;
  int64_t maxStrLen_;
};

// Opens (or creates) dbPath/ferrydock.db and makes sure the typed buckets
// exist, one committed transaction each. Errors: kvdb::DB::Open's (a
// system error for a missing directory), or a commit's.
std::pair<std::shared_ptr<FileDBPvd>, Error> New(const std::string& dbPath, int64_t maxStrLen);

}  // namespace filedbpvd
