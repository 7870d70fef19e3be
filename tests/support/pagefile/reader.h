// The independent reader of the database file. It is strict: besides the
// content it reports every place where a file departs from the layout
// rules, with the offset and the field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pagefile/format.h"

namespace testsupport::pagefile {

struct BucketInfo {
  bool isInline = false;
  uint64_t root = 0;           // 0 when inline
  std::string inlineValue;     // the whole bucket value when inline
  size_t inlineSize = 0;       // the bucket value's size
  size_t leafBytes = 0;        // 16 + sum(16 + key + value) over its entries
  bool hasSubBucket = false;
  size_t branchPages = 0, leafPages = 0;  // of its own tree (not of sub-buckets)
  bool Eligible(uint32_t pageSize) const { return !hasSubBucket && leafBytes <= pageSize / 4; }
};

struct ReadResult {
  std::string fatal;            // set when the file cannot be read at all
  uint32_t pageSize = 0;
  int metaPage = -1;            // where the current meta lies
  MetaRec meta, other;          // the current meta and the one in the other page
  bool otherValid = false;
  uint64_t fileSize = 0;
  Content content;              // top-level bucket -> entries
  std::map<std::vector<std::string>, Entries> nested;  // deeper buckets, by path
  std::map<std::string, BucketInfo> buckets;
  std::set<uint64_t> reachable; // every page of the trees and the free-list run
  std::set<uint64_t> freePages;
  size_t branchPages = 0, leafPages = 0, maxDepth = 0;
  bool longFreelist = false;
  size_t freelistCount = 0;
  // Departures from the format that make the file wrong for other readers.
  std::vector<std::string> errors;
  // Departures from the writing rules a reader can live with.
  std::vector<std::string> notes;
  std::string Report() const;
};

struct ReadOptions {
  uint32_t osPageSize = 4096;
  // Read the state named by this meta instead of choosing one (the meta
  // pages themselves are still checked).
  const MetaRec* useMeta = nullptr;
};

ReadResult ReadBytes(const std::string& file, const ReadOptions& opts = {});
ReadResult ReadPath(const std::string& path, const ReadOptions& opts = {});

}  // namespace testsupport::pagefile
