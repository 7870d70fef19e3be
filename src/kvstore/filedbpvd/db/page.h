// On-disk page layout: little-endian fields read and written through
// memcpy, because inline bucket images sit at arbitrary offsets.
//
// A file is a run of pages of one size (the meta's page size). Pages 0 and 1
// hold the two meta slots, written in turn; every other page is a branch, a
// leaf or part of the free list, or free. Each page starts with a page
// header; a node or free list that needs more room runs on over `overflow`
// further pages.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvdb {

// Fields are copied between the file and host integers as they are: the
// file is little-endian, so the host must be too.
static_assert(std::endian::native == std::endian::little, "the database file format needs a little-endian host");

using pgid_t = uint64_t;
using txid_t = uint64_t;

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;

// Pages 0 and 1: the meta slots; a transaction writes slot txid % 2.
constexpr pgid_t kMetaPages = 2;

// Page header, at the start of every page and of every inline bucket image.
namespace pagehdr {
constexpr size_t kId = 0;        // u64: the page's own id (0 in an inline image)
constexpr size_t kFlags = 8;     // u16: page type, one of the k*Page values below
constexpr size_t kCount = 10;    // u16: elements that follow (free list: ids, or kFreelistCountEscape)
constexpr size_t kOverflow = 12; // u32: further pages the contents run on over
}  // namespace pagehdr
constexpr size_t kPageHeaderSize = 16;

// Branch and leaf pages: after the header, a table of `count` elements of
// kElementSize bytes each, then the keys (and leaf values) packed in element
// order. An element's position counts from the start of that element.
namespace leafelem {
constexpr size_t kFlags = 0;      // u32: 0, or kBucketLeafFlag when the value is a bucket
constexpr size_t kPos = 4;        // u32: key offset from this element; the value follows the key
constexpr size_t kKeySize = 8;    // u32
constexpr size_t kValueSize = 12; // u32
}  // namespace leafelem
namespace branchelem {
constexpr size_t kPos = 0;        // u32: key offset from this element
constexpr size_t kKeySize = 4;    // u32
constexpr size_t kChild = 8;      // u64: page id of the child whose keys start at this key
}  // namespace branchelem
constexpr size_t kElementSize = 16;  // leaf and branch elements alike

// A bucket's value in its parent's leaf: this header, then for an inline
// bucket (root 0) the image of its only leaf, a page without padding.
namespace buckethdr {
constexpr size_t kRoot = 0;       // u64: root page id, 0 for an inline bucket
constexpr size_t kSequence = 8;   // u64: the bucket's sequence counter
}  // namespace buckethdr
constexpr size_t kBucketHeaderSize = 16;

// The meta record, right after the page header of pages 0 and 1.
namespace metarec {
constexpr size_t kMagic = 0;      // u32: kMagic
constexpr size_t kVersion = 4;    // u32: kVersion
constexpr size_t kPageSize = 8;   // u32: bytes per page
constexpr size_t kFlags = 12;     // u32: unused, written as 0
constexpr size_t kRoot = 16;      // u64: root page of the top-level bucket
constexpr size_t kSequence = 24;  // u64: the top-level bucket's sequence
constexpr size_t kFreelist = 32;  // u64: first page of the free list
constexpr size_t kHwm = 40;       // u64: first page id never allocated
constexpr size_t kTxid = 48;      // u64: the transaction that wrote this record
constexpr size_t kChecksum = 56;  // u64: FNV-1a 64 of the bytes before it (0: none)
}  // namespace metarec
constexpr size_t kMetaSize = 64;

// Free-list page: after the header, the free page ids, ascending, as u64
// each. When there are kFreelistCountEscape or more, the header's count
// holds kFreelistCountEscape and a u64 with the real count comes first.
constexpr size_t kFreelistIdSize = 8;
constexpr uint16_t kFreelistCountEscape = 0xFFFF;

static_assert(kPageHeaderSize == pagehdr::kOverflow + 4);
static_assert(kElementSize == leafelem::kValueSize + 4 && kElementSize == branchelem::kChild + 8);
static_assert(kBucketHeaderSize == buckethdr::kSequence + 8);
static_assert(kMetaSize == metarec::kChecksum + 8);
static_assert(kFreelistIdSize == sizeof(pgid_t));

constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x04;
constexpr uint16_t kFreelistPage = 0x10;

constexpr uint32_t kBucketLeafFlag = 0x01;

constexpr size_t kMaxKeySize = 32768;
constexpr size_t kMaxValueSize = 2147483646;
constexpr size_t kMaxElements = 65534;
constexpr uint64_t kMaxMapSize = (uint64_t{1} << 48) - 1;

inline uint16_t Load16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t Load32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t Load64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline void Store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void Store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

// Bytewise order of two keys (a prefix sorts first), eight bytes a step.
inline bool KeyLess(std::string_view a, std::string_view b) {
  const char* p = a.data();
  const char* q = b.data();
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (; n >= 8; n -= 8, p += 8, q += 8) {
    uint64_t x, y;
    std::memcpy(&x, p, 8);
    std::memcpy(&y, q, 8);
    if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y);
  }
  for (; n > 0; n--, p++, q++)
    if (*p != *q) return static_cast<uint8_t>(*p) < static_cast<uint8_t>(*q);
  return a.size() < b.size();
}

// A view of one page (or one run of pages, or an inline image) whose element
// table has been checked against its length, so every accessor stays inside.
struct PageRef {
  const uint8_t* data = nullptr;
  size_t len = 0;

  pgid_t id() const { return Load64(data + pagehdr::kId); }
  uint16_t flags() const { return Load16(data + pagehdr::kFlags); }
  uint16_t count() const { return Load16(data + pagehdr::kCount); }
  uint32_t overflow() const { return Load32(data + pagehdr::kOverflow); }
  bool isLeaf() const { return flags() == kLeafPage; }

  const uint8_t* elem(size_t i) const { return data + kPageHeaderSize + i * kElementSize; }
  // Leaf element.
  uint32_t leafFlags(size_t i) const { return Load32(elem(i) + leafelem::kFlags); }
  std::string_view leafKey(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + leafelem::kPos)), Load32(e + leafelem::kKeySize)};
  }
  std::string_view leafValue(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + leafelem::kPos) + Load32(e + leafelem::kKeySize)),
            Load32(e + leafelem::kValueSize)};
  }
  // Branch element.
  std::string_view branchKey(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + branchelem::kPos)), Load32(e + branchelem::kKeySize)};
  }
  pgid_t branchChild(size_t i) const { return Load64(elem(i) + branchelem::kChild); }

  std::string_view key(size_t i) const { return isLeaf() ? leafKey(i) : branchKey(i); }
};

// Checks a branch or leaf image of `len` bytes: type, element table and the
// writer's layout (keys and values packed in element order right after the
// table, keys ascending). Returns nullptr when sound, else what is wrong;
// when sound and `used` is given, sets it to the bytes the contents take.
const char* ValidateNodePage(const uint8_t* data, size_t len, size_t* used = nullptr);

// Header writing helper.
inline void WritePageHeader(uint8_t* p, pgid_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  Store64(p + pagehdr::kId, id);
  Store16(p + pagehdr::kFlags, flags);
  Store16(p + pagehdr::kCount, count);
  Store32(p + pagehdr::kOverflow, overflow);
}

// FNV-1a, 64 bit.
uint64_t Fnv1a64(const uint8_t* p, size_t n);

// The meta record (layout: metarec above).
struct Meta {
  uint32_t magic = kMagic;
  uint32_t version = kVersion;
  uint32_t pageSize = 0;
  uint32_t flags = 0;
  pgid_t root = 0;
  uint64_t sequence = 0;
  pgid_t freelist = 0;
  pgid_t hwm = 0;  // first page id never allocated
  txid_t txid = 0;
  uint64_t checksum = 0;

  static Meta Decode(const uint8_t* rec);
  // Writes the record with a fresh checksum.
  void Encode(uint8_t* rec) const;
  uint64_t Sum() const;
};

}  // namespace kvdb
