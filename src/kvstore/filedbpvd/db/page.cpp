/*
 * Encodes and decodes the fixed-offset meta record with its checksum, and checks branch and leaf
 * images before their elements are used. Encode computes the checksum afresh through Sum, while
 * Decode only loads the stored one, so comparing the two is left to the caller.
 */
#include "src/kvstore/filedbpvd/db/page.h"

namespace kvdb {

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

Meta Meta::Decode(const uint8_t* r) {
  Meta m;
  m.magic = Load32(r);
  m.version = Load32(r + 4);
  m.pageSize = Load32(r + 8);
  m.flags = Load32(r + 12);
  m.root = Load64(r + 16);
  m.sequence = Load64(r + 24);
  m.freelist = Load64(r + 32);
  m.hwm = Load64(r + 40);
  m.txid = Load64(r + 48);
  m.checksum = Load64(r + 56);
  return m;
}

static void encodeBody(const Meta& m, uint8_t* r) {
  Store32(r, m.magic);
  Store32(r + 4, m.version);
  Store32(r + 8, m.pageSize);
  Store32(r + 12, m.flags);
  Store64(r + 16, m.root);
  Store64(r + 24, m.sequence);
  Store64(r + 32, m.freelist);
  Store64(r + 40, m.hwm);
  Store64(r + 48, m.txid);
}

uint64_t Meta::Sum() const {
  uint8_t r[kMetaSize] = {};
  encodeBody(*this, r);
  // The sum stops at byte 56, where the checksum itself is stored, so it never covers its own
  // value.
  return Fnv1a64(r, 56);
}

void Meta::Encode(uint8_t* r) const {
  encodeBody(*this, r);
  Store64(r + 56, Sum());
}

const char* ValidateNodePage(const uint8_t* data, size_t len, size_t* used) {
  if (len < kPageHeaderSize) return "page too short";
  uint16_t flags = Load16(data + 8);
  if (flags != kBranchPage && flags != kLeafPage) return "page is neither branch nor leaf";
  const bool leaf = flags == kLeafPage;
  const size_t count = Load16(data + 10);
  if (count > kMaxElements) return "too many elements";
  if (!leaf && count == 0) return "empty branch page";
  size_t next = kPageHeaderSize + count * kElementSize;  // where the next key must start
  if (next > len) return "element table outside the page";
  std::string_view prev;
  for (size_t i = 0; i < count; i++) {
    const uint8_t* e = data + kPageHeaderSize + i * kElementSize;
    const size_t at = kPageHeaderSize + i * kElementSize;
    uint64_t pos, ksize, vsize = 0;
    if (leaf) {
      uint32_t ef = Load32(e);
      if (ef != 0 && ef != kBucketLeafFlag) return "bad element flags";
      pos = Load32(e + 4);
      ksize = Load32(e + 8);
      vsize = Load32(e + 12);
      if (ef == kBucketLeafFlag && vsize < kBucketHeaderSize) return "bucket value too short";
    } else {
      pos = Load32(e);
      ksize = Load32(e + 4);
    }
    if (ksize == 0 || ksize > kMaxKeySize) return "bad key size";
    // Positions count from the element's own start. With two elements the data begins at 16 + 32 =
    // 48, so element 0, at 16, must hold 32; if its key and value take 10 bytes, element 1, at 32,
    // must hold 26.
    if (at + pos != next) return "element position out of place";
    // Since next never exceeds len here, the subtraction cannot wrap, and the 64-bit sum of two
    // 32-bit sizes cannot overflow.
    if (ksize + vsize > len - next) return "element outside the page";
    std::string_view key(reinterpret_cast<const char*>(data + next), ksize);
    if (i > 0 && !KeyLess(prev, key)) return "keys out of order";
    prev = key;
    next += ksize + vsize;
  }
  if (used) *used = next;
  return nullptr;
}

}  // namespace kvdb
