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
  m.magic = Load32(r + metarec::kMagic);
  m.version = Load32(r + metarec::kVersion);
  m.pageSize = Load32(r + metarec::kPageSize);
  m.flags = Load32(r + metarec::kFlags);
  m.root = Load64(r + metarec::kRoot);
  m.sequence = Load64(r + metarec::kSequence);
  m.freelist = Load64(r + metarec::kFreelist);
  m.hwm = Load64(r + metarec::kHwm);
  m.txid = Load64(r + metarec::kTxid);
  m.checksum = Load64(r + metarec::kChecksum);
  return m;
}

static void encodeBody(const Meta& m, uint8_t* r) {
  Store32(r + metarec::kMagic, m.magic);
  Store32(r + metarec::kVersion, m.version);
  Store32(r + metarec::kPageSize, m.pageSize);
  Store32(r + metarec::kFlags, m.flags);
  Store64(r + metarec::kRoot, m.root);
  Store64(r + metarec::kSequence, m.sequence);
  Store64(r + metarec::kFreelist, m.freelist);
  Store64(r + metarec::kHwm, m.hwm);
  Store64(r + metarec::kTxid, m.txid);
}

uint64_t Meta::Sum() const {
  uint8_t r[kMetaSize] = {};
  encodeBody(*this, r);
  return Fnv1a64(r, metarec::kChecksum);
}

void Meta::Encode(uint8_t* r) const {
  encodeBody(*this, r);
  Store64(r + metarec::kChecksum, Sum());
}

const char* ValidateNodePage(const uint8_t* data, size_t len, size_t* used) {
  if (len < kPageHeaderSize) return "page too short";
  uint16_t flags = Load16(data + pagehdr::kFlags);
  if (flags != kBranchPage && flags != kLeafPage) return "page is neither branch nor leaf";
  const bool leaf = flags == kLeafPage;
  const size_t count = Load16(data + pagehdr::kCount);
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
      uint32_t ef = Load32(e + leafelem::kFlags);
      if (ef != 0 && ef != kBucketLeafFlag) return "bad element flags";
      pos = Load32(e + leafelem::kPos);
      ksize = Load32(e + leafelem::kKeySize);
      vsize = Load32(e + leafelem::kValueSize);
      if (ef == kBucketLeafFlag && vsize < kBucketHeaderSize) return "bucket value too short";
    } else {
      pos = Load32(e + branchelem::kPos);
      ksize = Load32(e + branchelem::kKeySize);
    }
    if (ksize == 0 || ksize > kMaxKeySize) return "bad key size";
    if (at + pos != next) return "element position out of place";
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
