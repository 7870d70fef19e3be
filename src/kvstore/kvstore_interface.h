// IKVStore: small typed values under text keys, texts and integers in
// namespaces, and named locks. Every operation is one transaction of the
// underlying store and every write is durable when it returns.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "src/base/io.h"
#include "src/errors/error.h"

namespace kvstore {

using errors::Error;

// Shared values so callers can test them with Is(). The database engine
// answers an absent bucket with ErrBucketNotFound too, so a store over it
// passes the engine's error on as it is.
extern const Error ErrLocked;          // "already locked"
extern const Error ErrNoLock;          // "no lock to unlock"
extern const Error ErrBucketNotFound;  // "bucket not found": the namespace does not exist
extern const Error ErrNoSnapshot;      // "this store cannot make a snapshot"

// A consistent copy of a whole store, read out as a stream: for the store
// kept in a database file, a complete database file. It holds the store's
// state as of its making until it is destroyed.
struct StoreSnapshot {
  std::unique_ptr<io::Reader> body;
  uint64_t size = 0;  // bytes body gives
};

// Errors common to every write: the engine's error passed on unchanged
// (a system error of the file, "database not open", a damaged page). Reads
// have a found flag instead: one that cannot be done finds nothing.
class IKVStore {
 public:
  virtual ~IKVStore() = default;

  // Creates a namespace unless it exists. Errors: "bucket name required".
  virtual Error AddNamespace(const std::string& ns) = 0;
  // Deletes a namespace and its keys. Errors: ErrBucketNotFound;
  // "incompatible value" when the name holds a plain value.
  virtual Error DelNamespace(const std::string& ns) = 0;

  // The typed families keep their values in the typed buckets. Set and Del
  // fail with ErrBucketNotFound when that bucket was deleted, and Set with
  // "key required" or "key too large"; deleting an absent key is no error.
  virtual Error DelBool(const std::string& key) = 0;
  virtual std::pair<bool, bool> GetBool(const std::string& key) = 0;  // value, found
  virtual Error SetBool(const std::string& key, bool val) = 0;

  virtual Error DelFloat(const std::string& key) = 0;
  virtual std::pair<double, bool> GetFloat(const std::string& key) = 0;
  virtual Error SetFloat(const std::string& key, double val) = 0;

  virtual Error DelInt(const std::string& key) = 0;
  virtual std::pair<int64_t, bool> GetInt(const std::string& key) = 0;
  virtual Error SetInt(const std::string& key, int64_t val) = 0;

  virtual Error DelInt64(const std::string& key) = 0;
  virtual std::pair<int64_t, bool> GetInt64(const std::string& key) = 0;
  virtual Error SetInt64(const std::string& key, int64_t val) = 0;

  // The namespaced families: the same errors, ErrBucketNotFound for an
  // absent namespace. ListInt64sIn fails also for a value that does not
  // decode ("fail to parse int64 for key (k)").
  virtual Error DelInt64In(const std::string& ns, const std::string& key) = 0;
  virtual std::pair<int64_t, bool> GetInt64In(const std::string& ns, const std::string& key) = 0;
  virtual Error SetInt64In(const std::string& ns, const std::string& key, int64_t val) = 0;
  virtual std::pair<std::map<std::string, int64_t>, Error> ListInt64sIn(const std::string& ns) = 0;

  // SetString and SetStringIn fail also for a text longer than the store's
  // limit.
  virtual Error DelString(const std::string& key) = 0;
  virtual std::pair<std::string, bool> GetString(const std::string& key) = 0;
  virtual Error SetString(const std::string& key, const std::string& val) = 0;

  virtual Error DelStringIn(const std::string& ns, const std::string& key) = 0;
  virtual std::pair<std::string, bool> GetStringIn(const std::string& ns, const std::string& key) = 0;
  virtual Error SetStringIn(const std::string& ns, const std::string& key, const std::string& val) = 0;
  virtual std::pair<std::map<std::string, std::string>, Error> ListStringsIn(const std::string& ns) = 0;

  // Errors: ErrLocked when the key is held; "key required".
  virtual Error TryLock(const std::string& key) = 0;
  // Errors: ErrNoLock when the key is not held.
  virtual Error Unlock(const std::string& key) = 0;

  // A snapshot of everything, taken in one read-only transaction while
  // writes go on. Errors: ErrNoSnapshot for a store that keeps no file
  // (this default); the engine's (a damaged free list, "database not open").
  virtual std::pair<StoreSnapshot, Error> Snapshot() { return {StoreSnapshot{}, ErrNoSnapshot}; }
};

// Buckets of features beyond the first start's are made on their first
// write, so that a database holds only the buckets of what was used (a new
// server's file is the same as before they existed). These two are the
// pair to use for such a bucket.
//
// SetStringIn, making the bucket first when it does not exist; the errors
// of AddNamespace and SetStringIn.
Error SetStringInMade(IKVStore& kv, const std::string& ns, const std::string& key, const std::string& val);
// ListStringsIn, with a bucket that does not exist yet read as empty; other
// errors passed on.
std::pair<std::map<std::string, std::string>, Error> ListStringsInMade(IKVStore& kv, const std::string& ns);

}  // namespace kvstore
