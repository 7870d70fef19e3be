#include "src/kvstore/kvstore_interface.h"

namespace kvstore {

const Error ErrLocked = Error::New("already locked");
const Error ErrNoLock = Error::New("no lock to unlock");
const Error ErrBucketNotFound = Error::New("bucket not found");
const Error ErrNoSnapshot = Error::New("this store cannot make a snapshot");

Error SetStringInMade(IKVStore& kv, const std::string& ns, const std::string& key, const std::string& val) {
  Error err = kv.SetStringIn(ns, key, val);
  if (!err.Is(ErrBucketNotFound)) return err;
  if (Error aerr = kv.AddNamespace(ns)) return aerr;
  return kv.SetStringIn(ns, key, val);
}

std::pair<std::map<std::string, std::string>, Error> ListStringsInMade(IKVStore& kv, const std::string& ns) {
  auto res = kv.ListStringsIn(ns);
  if (res.second.Is(ErrBucketNotFound)) return {{}, Error()};
  return res;
}

}  // namespace kvstore
