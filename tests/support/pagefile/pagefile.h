// A second, independent reader and writer of the database page format,
// kept apart from the engine so that each can be checked against the other.
// The reader is strict: besides the content it reports every place where a
// file departs from the layout rules, with the offset and the field.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace pagefile {

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kBranch = 0x01;
constexpr uint16_t kLeaf = 0x02;
constexpr uint16_t kMetaFlag = 0x04;
constexpr uint16_t kFreelist = 0x10;
constexpr uint32_t kBucketValue = 0x01;

using Entries = std::map<std::string, std::string>;
using Content = std::map<std::string, Entries>;

uint64_t Fnv1a64(const uint8_t* p, size_t n);

struct MetaRec {
  uint32_t magic = kMagic, version = kVersion, pageSize = 4096, flags = 0;
  uint64_t root = 0, sequence = 0, freelist = 0, hwm = 0, txid = 0, checksum = 0;
};
// The 64-byte record; the checksum is computed unless `checksum` is given.
std::string EncodeMeta(const MetaRec& m, bool computeChecksum = true);
MetaRec DecodeMeta(const uint8_t* p);
// "" when valid, else "invalid database", "version mismatch", "checksum error".
std::string MetaFault(const MetaRec& m, const uint8_t* p);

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

// ---- writer ---------------------------------------------------------------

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

}  // namespace pagefile
