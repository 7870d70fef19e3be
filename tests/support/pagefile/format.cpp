#include "tests/support/pagefile/format.h"

#include "tests/support/pagefile/bytes.h"

namespace testsupport::pagefile {

uint64_t Fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

std::string EncodeMeta(const MetaRec& m, bool computeChecksum) {
  std::string s(64, '\0');
  put32(s, 0, m.magic);
  put32(s, 4, m.version);
  put32(s, 8, m.pageSize);
  put32(s, 12, m.flags);
  put64(s, 16, m.root);
  put64(s, 24, m.sequence);
  put64(s, 32, m.freelist);
  put64(s, 40, m.hwm);
  put64(s, 48, m.txid);
  put64(s, 56, computeChecksum ? Fnv1a64(reinterpret_cast<const uint8_t*>(s.data()), 56) : m.checksum);
  return s;
}

MetaRec DecodeMeta(const uint8_t* p) {
  MetaRec m;
  m.magic = u32(p);
  m.version = u32(p + 4);
  m.pageSize = u32(p + 8);
  m.flags = u32(p + 12);
  m.root = u64(p + 16);
  m.sequence = u64(p + 24);
  m.freelist = u64(p + 32);
  m.hwm = u64(p + 40);
  m.txid = u64(p + 48);
  m.checksum = u64(p + 56);
  return m;
}

std::string MetaFault(const MetaRec& m, const uint8_t* p) {
  if (m.magic != kMagic) return "invalid database";
  if (m.version != kVersion) return "version mismatch";
  if (m.checksum != 0 && m.checksum != Fnv1a64(p, 56)) return "checksum error";
  return "";
}

}  // namespace testsupport::pagefile
