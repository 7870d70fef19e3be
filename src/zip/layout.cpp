// The record formats are those of PKWARE's APPNOTE (4.3.7 local header,
// 4.3.9 data descriptor, 4.3.12 central header, 4.3.14-16 end records,
// 4.5.3 Zip64 extra field) and Info-ZIP's extended timestamp (0x5455).
#include "src/zip/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "src/json/utf8.h"

namespace zip {

const Error ErrNameTooLong = Error::New("zip: name too long");
const Error ErrNegativeSize = Error::New("zip: negative size");

namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;

constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUTF8 = 1 << 11;
constexpr uint16_t kVersion20 = 20;  // folders, stored files
constexpr uint16_t kVersion45 = 45;  // Zip64
// Made by Unix (3), so that readers take the mode from the external
// attributes.
constexpr uint16_t kMadeBy = (3 << 8) | kVersion45;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;

constexpr int64_t kLocalFixed = 30;
constexpr int64_t kCentralFixed = 46;
constexpr int64_t kTimeExtra = 9;  // 0x5455: tag, size, flags, mtime
constexpr int64_t kZip64EndLen = 56;
constexpr int64_t kZip64LocatorLen = 20;
constexpr int64_t kEndLen = 22;

void put16(std::string& out, uint16_t v) {
  out.push_back(char(v & 0xFF));
  out.push_back(char(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  put16(out, uint16_t(v & 0xFFFF));
  put16(out, uint16_t(v >> 16));
}
void put64(std::string& out, uint64_t v) {
  put32(out, uint32_t(v & 0xFFFFFFFF));
  put32(out, uint32_t(v >> 32));
}
// Names are UTF-8 where they are well-formed; other bytes are passed on as
// they are, without the flag (readers then take them as their code page).
uint16_t nameFlag(const std::string& name) {
  return json::ValidUpTo(name, 0) == name.size() ? kFlagUTF8 : 0;
}

uint32_t clamp32(int64_t v) { return v >= int64_t(kMax32) ? kMax32 : uint32_t(v); }

// DOS date and time (two-second steps, 1980 to 2107) of a UTC time; times
// outside the range are clamped to its ends.
std::pair<uint16_t, uint16_t> dosDateTime(int64_t sec) {
  constexpr int64_t k1980 = 315532800;  // 1980-01-01T00:00:00Z
  constexpr int64_t kEnd = 4354819198;  // 2107-12-31T23:59:58Z
  sec = std::clamp(sec, k1980, kEnd);
  time_t t = time_t(sec);
  struct tm tm;
  gmtime_r(&t, &tm);
  uint16_t date = uint16_t(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
  uint16_t time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
  return {date, time};
}

}  // namespace

std::pair<Layout, Error> Layout::Build(std::vector<Entry> entries) {
  Layout l;
  l.entries_ = std::move(entries);
  const size_t n = l.entries_.size();
  l.local_.assign(n + 1, 0);
  l.central_.assign(n + 1, 0);
  for (size_t i = 0; i < n; i++) {
    const Entry& e = l.entries_[i];
    if (e.name.size() > kMax16) return {Layout(), ErrNameTooLong};
    if (e.size < 0) return {Layout(), ErrNegativeSize};
    l.local_[i + 1] = l.local_[i] + l.localHeaderLen(i) + e.size + l.descriptorLen(i);
  }
  // A central record's length depends on its entry's offset (Zip64), known
  // only now.
  for (size_t i = 0; i < n; i++) l.central_[i + 1] = l.central_[i] + l.centralLen(i);
  l.size_ = l.EndOffset() + l.endLen();
  return {std::move(l), Error()};
}

bool Layout::hasTime(size_t i) const {
  // The field is a signed 32-bit count of seconds.
  return entries_[i].modSec >= 0 && entries_[i].modSec <= 0x7FFFFFFF;
}

bool Layout::Zip64End() const {
  return entries_.size() >= kMax16 || central_.back() >= int64_t(kMax32) || CentralOffset() >= int64_t(kMax32);
}

int64_t Layout::localHeaderLen(size_t i) const {
  return kLocalFixed + int64_t(entries_[i].name.size()) + (hasTime(i) ? kTimeExtra : 0) + (sizeIs64(i) ? 20 : 0);
}

int64_t Layout::descriptorLen(size_t i) const {
  if (!entries_[i].HasBody()) return 0;
  return sizeIs64(i) ? 24 : 16;
}

int64_t Layout::centralLen(size_t i) const {
  int64_t fields = (sizeIs64(i) ? 2 : 0) + (offsetIs64(i) ? 1 : 0);
  int64_t zip64 = fields > 0 ? 4 + 8 * fields : 0;
  return kCentralFixed + int64_t(entries_[i].name.size()) + (hasTime(i) ? kTimeExtra : 0) + zip64;
}

int64_t Layout::endLen() const { return (Zip64End() ? kZip64EndLen + kZip64LocatorLen : 0) + kEndLen; }

Layout::Segment Layout::At(int64_t pos) const {
  Segment s;
  if (pos >= EndOffset()) {
    s.part = Part::End;
    s.start = EndOffset();
    s.length = endLen();
    return s;
  }
  if (pos >= CentralOffset()) {
    const int64_t rel = pos - CentralOffset();
    // The last record whose start is at or before rel.
    auto it = std::upper_bound(central_.begin(), central_.end(), rel);
    s.entry = size_t(it - central_.begin()) - 1;
    s.part = Part::Central;
    s.start = CentralOffset() + central_[s.entry];
    s.length = central_[s.entry + 1] - central_[s.entry];
    return s;
  }
  auto it = std::upper_bound(local_.begin(), local_.end(), pos);
  s.entry = size_t(it - local_.begin()) - 1;
  const size_t i = s.entry;
  if (pos < BodyOffset(i)) {
    s.part = Part::LocalHeader;
    s.start = HeaderOffset(i);
    s.length = localHeaderLen(i);
  } else if (pos < DescriptorOffset(i)) {
    s.part = Part::Body;
    s.start = BodyOffset(i);
    s.length = entries_[i].size;
  } else {
    s.part = Part::Descriptor;
    s.start = DescriptorOffset(i);
    s.length = descriptorLen(i);
  }
  return s;
}

void Layout::Render(const Segment& s, uint32_t crc, std::string& out) const {
  switch (s.part) {
    case Part::LocalHeader: return renderLocal(s.entry, out);
    case Part::Descriptor: return renderDescriptor(s.entry, crc, out);
    case Part::Central: return renderCentral(s.entry, crc, out);
    case Part::End: return renderEnd(out);
    case Part::Body: return;  // file bytes: not ours to render
  }
}

void Layout::renderLocal(size_t i, std::string& out) const {
  const Entry& e = entries_[i];
  const bool z64 = sizeIs64(i);
  auto [date, time] = dosDateTime(e.modSec);
  put32(out, kLocalSig);
  put16(out, z64 || offsetIs64(i) ? kVersion45 : kVersion20);
  put16(out, uint16_t(nameFlag(e.name) | (e.HasBody() ? kFlagDescriptor : 0)));
  put16(out, 0);  // stored
  put16(out, time);
  put16(out, date);
  // The CRC follows in the descriptor; the sizes are known and given, so
  // that a reader going through the local headers alone finds each body's
  // end.
  put32(out, 0);
  put32(out, clamp32(e.size));
  put32(out, clamp32(e.size));
  put16(out, uint16_t(e.name.size()));
  put16(out, uint16_t((hasTime(i) ? kTimeExtra : 0) + (z64 ? 20 : 0)));
  out.append(e.name);
  if (hasTime(i)) {
    put16(out, 0x5455);
    put16(out, 5);
    out.push_back(1);  // modification time only
    put32(out, uint32_t(e.modSec));
  }
  if (z64) {
    put16(out, 0x0001);
    put16(out, 16);
    put64(out, uint64_t(e.size));
    put64(out, uint64_t(e.size));
  }
}

void Layout::renderDescriptor(size_t i, uint32_t crc, std::string& out) const {
  const Entry& e = entries_[i];
  put32(out, kDescriptorSig);
  put32(out, crc);
  // Eight-byte sizes where the local header has a Zip64 field.
  if (sizeIs64(i)) {
    put64(out, uint64_t(e.size));
    put64(out, uint64_t(e.size));
  } else {
    put32(out, uint32_t(e.size));
    put32(out, uint32_t(e.size));
  }
}

void Layout::renderCentral(size_t i, uint32_t crc, std::string& out) const {
  const Entry& e = entries_[i];
  const bool s64 = sizeIs64(i), o64 = offsetIs64(i);
  auto [date, time] = dosDateTime(e.modSec);
  const int64_t fields = (s64 ? 2 : 0) + (o64 ? 1 : 0);
  put32(out, kCentralSig);
  put16(out, kMadeBy);
  put16(out, s64 || o64 ? kVersion45 : kVersion20);
  put16(out, uint16_t(nameFlag(e.name) | (e.HasBody() ? kFlagDescriptor : 0)));
  put16(out, 0);
  put16(out, time);
  put16(out, date);
  put32(out, e.HasBody() ? crc : 0);
  put32(out, clamp32(e.size));
  put32(out, clamp32(e.size));
  put16(out, uint16_t(e.name.size()));
  put16(out, uint16_t((hasTime(i) ? kTimeExtra : 0) + (fields > 0 ? 4 + 8 * fields : 0)));
  put16(out, 0);  // comment
  put16(out, 0);  // disk
  put16(out, 0);  // internal attributes
  const uint32_t mode = e.isDir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
  put32(out, (mode << 16) | (e.isDir ? 0x10 : 0));  // 0x10: the MS-DOS folder bit
  put32(out, clamp32(local_[i]));
  out.append(e.name);
  if (hasTime(i)) {
    put16(out, 0x5455);
    put16(out, 5);
    out.push_back(1);
    put32(out, uint32_t(e.modSec));
  }
  if (fields > 0) {
    // Only the fields that overflowed, in this order.
    put16(out, 0x0001);
    put16(out, uint16_t(8 * fields));
    if (s64) {
      put64(out, uint64_t(e.size));
      put64(out, uint64_t(e.size));
    }
    if (o64) put64(out, uint64_t(local_[i]));
  }
}

void Layout::renderEnd(std::string& out) const {
  const uint64_t n = entries_.size();
  const int64_t cdSize = central_.back(), cdOffset = CentralOffset();
  if (Zip64End()) {
    put32(out, kZip64EndSig);
    put64(out, kZip64EndLen - 12);  // the record's size after this field
    put16(out, kMadeBy);
    put16(out, kVersion45);
    put32(out, 0);  // this disk
    put32(out, 0);  // the central directory's disk
    put64(out, n);
    put64(out, n);
    put64(out, uint64_t(cdSize));
    put64(out, uint64_t(cdOffset));
    put32(out, kZip64LocatorSig);
    put32(out, 0);
    put64(out, uint64_t(EndOffset()));
    put32(out, 1);  // disks
  }
  put32(out, kEndSig);
  put16(out, 0);
  put16(out, 0);
  const uint16_t n16 = n >= kMax16 ? kMax16 : uint16_t(n);
  put16(out, n16);
  put16(out, n16);
  put32(out, clamp32(cdSize));
  put32(out, clamp32(cdOffset));
  put16(out, 0);  // comment
}

}  // namespace zip
