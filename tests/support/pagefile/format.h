// A second, independent implementation of the database page format, kept
// apart from the engine so that each can be checked against the other: the
// format's constants and meta record here, the reader in reader.h, the
// writer in writer.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace testsupport::pagefile {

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

}  // namespace testsupport::pagefile
