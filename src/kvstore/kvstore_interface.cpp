#include "src/kvstore/kvstore_interface.h"

namespace kvstore {

const Error ErrLocked = Error::New("already locked");
const Error ErrNoLock = Error::New("no lock to unlock");
const Error ErrBucketNotFound = Error::New("bucket not found");

}  // namespace kvstore
