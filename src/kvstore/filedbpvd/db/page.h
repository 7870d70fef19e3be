// On-disk page layout: little-endian fields read and written through
// memcpy, because inline bucket images sit at arbitrary offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace kvdb {

using pgid_t = uint64_t;
using txid_t = uint64_t;

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;

constexpr size_t kPageHeaderSize = 16;
constexpr size_t kElementSize = 16;  // leaf and branch elements alike
constexpr size_t kBucketHeaderSize = 16;
constexpr size_t kMetaSize = 64;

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

  pgid_t id() const { return Load64(data); }
  uint16_t flags() const { return Load16(data + 8); }
  uint16_t count() const { return Load16(data + 10); }
  uint32_t overflow() const { return Load32(data + 12); }
  bool isLeaf() const { return flags() == kLeafPage; }

  const uint8_t* elem(size_t i) const { return data + kPageHeaderSize + i * kElementSize; }
  // Leaf element.
  uint32_t leafFlags(size_t i) const { return Load32(elem(i)); }
  std::string_view leafKey(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + 4)), Load32(e + 8)};
  }
  std::string_view leafValue(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e + 4) + Load32(e + 8)), Load32(e + 12)};
  }
  // Branch element.
  std::string_view branchKey(size_t i) const {
    const uint8_t* e = elem(i);
    return {reinterpret_cast<const char*>(e + Load32(e)), Load32(e + 4)};
  }
  pgid_t branchChild(size_t i) const { return Load64(elem(i) + 8); }

  std::string_view key(size_t i) const { return isLeaf() ? leafKey(i) : branchKey(i); }
};

// Checks a branch or leaf image of `len` bytes: type, element table and the
// writer's layout (keys and values packed in element order right after the
// table, keys ascending). Returns nullptr when sound, else what is wrong;
// when sound and `used` is given, sets it to the bytes the contents take.
const char* ValidateNodePage(const uint8_t* data, size_t len, size_t* used = nullptr);

// Header writing helper.
inline void WritePageHeader(uint8_t* p, pgid_t id, uint16_t flags, uint16_t count, uint32_t overflow) {
  Store64(p, id);
  Store16(p + 8, flags);
  Store16(p + 10, count);
  Store32(p + 12, overflow);
}

// FNV-1a, 64 bit.
uint64_t Fnv1a64(const uint8_t* p, size_t n);

// The 64-byte meta record.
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
