// DeadProps keeps the properties clients set with PROPPATCH, per client
// path, in the database bucket "webdavProps" with a copy in memory for
// reading (the bucket is made when the first one is set). They follow their
// resource: copied, moved and removed with it, by WebDAV's methods and, as
// a fileshdr::PathObserver, by the file endpoints' moves and deletes.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/errors/error.h"
#include "src/handlers/fileshdr/path_observer.h"
#include "src/kvstore/kvstore_interface.h"

namespace webdav {

using errors::Error;

class DeadProps : public fileshdr::PathObserver {
 public:
  using Name = std::pair<std::string, std::string>;  // namespace URI, local name
  using Set = std::map<Name, std::string>;          // name -> the element as XML text

  // Loads the bucket (made with the first property). Errors: the store's; a
  // record whose key does not decode is skipped.
  static std::pair<std::unique_ptr<DeadProps>, Error> Open(kvstore::IKVStore* kv);

  Set Get(const std::string& path) const;
  // Errors: the store's (a value past its length limit among them).
  Error Put(const std::string& path, const Name& name, const std::string& xml);
  Error Remove(const std::string& path, const Name& name);
  // The properties of `from` (and of everything below it when `deep`), put
  // at `to`, whose own (and those below it) are dropped first. Errors: the
  // store's.
  Error Copy(const std::string& from, const std::string& to, bool deep);
  Error Move(const std::string& from, const std::string& to);
  // Removes the properties of `path` and everything below it.
  Error Drop(const std::string& path);

  // fileshdr::PathObserver: Move and Drop. Errors: the store's.
  Error PathMoved(const std::string& old_client, const std::string& new_client) override {
    return Move(old_client, new_client);
  }
  Error PathRemoved(const std::string& client) override { return Drop(client); }

 private:
  explicit DeadProps(kvstore::IKVStore* kv) : kv_(kv) {}
  static std::string keyOf(const std::string& path, const Name& name);
  // Paths at or below `root`, with their sets.
  std::map<std::string, Set> subtree(const std::string& root) const;
  Error dropLocked(const std::string& root);
  // Makes the bucket unless it was there; runs with mu_ held.
  Error ensureBucket();

  kvstore::IKVStore* kv_;
  mutable std::mutex mu_;
  std::map<std::string, Set> props_;
  bool bucket_ready_ = false;
};

}  // namespace webdav
