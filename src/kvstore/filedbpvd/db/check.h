// Whole-file consistency check of one snapshot: every page below the
// high-water mark is a meta page, the free list, free, or reachable exactly
// once from the root; every tree is sorted within and across its pages.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/kvstore/filedbpvd/db/tx.h"

namespace kvdb {

struct CheckReport {
  std::vector<std::string> problems;  // empty when consistent
  size_t reachablePages = 0;
  size_t freePages = 0;
  std::map<std::string, size_t> keysPerBucket;  // top-level bucket -> plain keys
  size_t nestedBuckets = 0;                     // buckets below the top level
  bool ok() const { return problems.empty(); }
};

CheckReport Check(Tx& tx);
// Opens the file, checks its current state, closes it.
// Errors: DB::Open's; the first problem wrapped around ErrCorrupt.
Error CheckFile(const std::string& path);

}  // namespace kvdb
