#include "src/kvstore/kvstore_interface.h"

namespace kvstore {

const Error ErrLocked = Error::New("already locked");
const Error ErrNoLock = Error::New("no lock to unlock");
const Error ErrBucketNotFound = Error::New("bucket not found");
const Error ErrNoSnapshot = Error::New("this store cannot make a snapshot");

}  // namespace kvstore
