// Little-endian fields of the page format, read from and written into
// bytes; shared by the reader and the writer (header only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport::pagefile {

inline uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t u64(const uint8_t* p) { return static_cast<uint64_t>(u32(p)) | (static_cast<uint64_t>(u32(p + 4)) << 32); }

inline void put16(std::string& s, size_t off, uint16_t v) {
  for (int i = 0; i < 2; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}
inline void put32(std::string& s, size_t off, uint32_t v) {
  for (int i = 0; i < 4; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}
inline void put64(std::string& s, size_t off, uint64_t v) {
  for (int i = 0; i < 8; i++) s[off + i] = static_cast<char>(v >> (8 * i));
}

}  // namespace testsupport::pagefile
