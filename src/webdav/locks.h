// LockStore holds the WebDAV write locks (exclusive and shared, depth 0 or
// infinity) by token, in the database bucket "webdavLocks" (made with the
// first lock) with a copy in memory, so that locks outlive a restart. An expired lock is gone: it is
// left out of every answer and dropped from the bucket when next met.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/kvstore_interface.h"

namespace webdav {

using errors::Error;

struct Lock {
  std::string token;      // "opaquelocktoken:<uuid>"
  std::string root;       // client path the lock was taken on
  bool infinite = false;  // depth infinity (the root and everything below)
  bool exclusive = true;
  std::string owner;      // the client's owner element as XML, "" without one
  int64_t timeout = 0;    // seconds asked for (after the cap)
  int64_t expires = 0;    // unix seconds

  // Whether the lock applies to `path`: its root, or below it when deep.
  bool Covers(const std::string& path) const;
};

// "locked": a new lock conflicts with one held.
extern const Error ErrLockConflict;
// "no such lock": the token names no live lock.
extern const Error ErrNoSuchLock;

class LockStore {
 public:
  using Clock = std::function<int64_t()>;  // unix seconds

  // The longest lock a client gets: a lock forgotten by its client must not
  // hold a file for good. "Infinite" is taken as this.
  static constexpr int64_t kMaxTimeout = 7 * 24 * 3600;
  static constexpr int64_t kDefaultTimeout = 3600;

  // Loads the bucket (made with the first lock) and drops expired locks.
  // Errors: the store's.
  static std::pair<std::unique_ptr<LockStore>, Error> Open(kvstore::IKVStore* kv, Clock now);

  // Live locks that apply to `path`.
  std::vector<Lock> Covering(const std::string& path);
  // Live locks that apply to `path` or to anything below it.
  std::vector<Lock> Touching(const std::string& path);
  std::optional<Lock> Find(const std::string& token);

  // Takes a new lock unless a live one conflicts (an exclusive one on either
  // side over a shared path). Errors: ErrLockConflict; the store's (an owner
  // past the value limit among them).
  std::pair<Lock, Error> Create(const std::string& root, bool infinite, bool exclusive, const std::string& owner,
                                int64_t timeout);
  // Errors: ErrNoSuchLock; the store's.
  std::pair<Lock, Error> Refresh(const std::string& token, int64_t timeout);
  Error Remove(const std::string& token);
  // Drops every lock whose root is `path` or below it (the resources went).
  Error DropWithin(const std::string& path);

 private:
  LockStore(kvstore::IKVStore* kv, Clock now) : kv_(kv), now_(std::move(now)) {}
  Error save(const Lock& l);
  // Forgets expired locks; runs with mu_ held.
  void purge();

  kvstore::IKVStore* kv_;
  Clock now_;
  std::mutex mu_;
  std::map<std::string, Lock> locks_;  // by token
  bool bucket_ready_ = false;
};

// The timeout a Timeout header asks for ("Second-N" or "Infinite", the
// first that reads), capped; kDefaultTimeout without one.
int64_t ParseTimeout(std::string_view header);

}  // namespace webdav
