// The independent writer of the database file: whole files holding a given
// content, laid out as the options say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tests/support/pagefile/format.h"

namespace testsupport::pagefile {

struct WriteOptions {
  uint32_t pageSize = 4096;
  uint64_t txid = 1;              // written to page txid % 2; page txid-1 gets the same state
  // Leaf pages hold entries up to about this many bytes (0: a page).
  size_t leafFill = 0;
  // Branch pages hold at most this many elements (0: as many as fit).
  size_t branchFanout = 0;
  // Extra free pages listed in the free list (placed before the data).
  uint64_t freePages = 0;
  // Free pages placed at the end, after the data.
  uint64_t trailingFreePages = 0;
  bool zeroChecksum = false;
  // Pad the file beyond the high-water mark to this size (0: hwm * P).
  uint64_t fileSize = 0;
};

// Bytes of a file holding `content`. Buckets follow the inline rule.
std::string Write(const Content& content, const WriteOptions& opts = {});
// The four pages of a fresh file.
std::string InitialFile(uint32_t pageSize = 4096);
// The value of an inline bucket holding `e`.
std::string InlineBucketValue(const Entries& e);

// Writes bytes to a path; sparse where the data is zero for whole pages.
bool SaveSparse(const std::string& path, const std::string& bytes, uint32_t pageSize);

}  // namespace testsupport::pagefile
