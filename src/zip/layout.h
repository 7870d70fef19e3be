// Layout: where every byte of a stored (uncompressed) zip archive lies,
// decided before the first byte is sent, so that the archive's exact length
// is known up front and any slice of it can be produced on its own (Range).
//
// Per entry, in order: the local header, then for a file with bytes its body
// and a data descriptor. File bodies are stored as they are, so their
// positions follow from the sizes alone; only their CRC-32 is not known in
// advance. It therefore lives in the data descriptor (flag bit 3; the local
// header carries 0 for it and the real sizes) and in the central directory,
// both of which come after the body: a sender may compute the CRC while the
// body is on its way. Folders and empty files have nothing to compute
// (CRC 0) and get no descriptor. After the entries: the central directory,
// then the end records.
//
// Names are UTF-8 (flag bit 11) where they are well-formed. Every entry carries an extended timestamp
// (the modification time, when it fits the field) beside the DOS time,
// which is written in UTC. Zip64 is used where a field would overflow: an
// entry of 0xFFFFFFFF bytes or more has Zip64 sizes in its local header, its
// descriptor and its central record; one whose header starts at or past
// 0xFFFFFFFF has a Zip64 offset in its central record; an archive of
// 0xFFFF entries or more, or whose central directory's size or offset
// overflows, gets the Zip64 end record and locator before the classic end
// record.
//
// A Layout holds the entries and a few offsets per entry; it renders
// header bytes on demand. Immutable once built; safe for concurrent reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace zip {

using errors::Error;

// One archive member.
struct Entry {
  // The name in the archive: relative, "/"-separated, UTF-8; a folder's
  // ends in "/".
  std::string name;
  // Where the file's bytes are, for the one who opens it (an ISimpleFS
  // path); empty for a folder.
  std::string fsPath;
  int64_t size = 0;  // bytes; 0 for a folder
  int64_t modSec = 0;   // modification time, seconds since 1970 (UTC)
  int64_t modNsec = 0;  // and nanoseconds
  bool isDir = false;

  // Whether the entry has a body whose CRC-32 must be computed: a file
  // with bytes.
  bool HasBody() const { return !isDir && size > 0; }
};

// "zip: name too long": a name longer than the format's 65,535 bytes.
extern const Error ErrNameTooLong;
// "zip: negative size".
extern const Error ErrNegativeSize;

class Layout {
 public:
  // What lies at a position of the archive.
  enum class Part { LocalHeader, Body, Descriptor, Central, End };
  struct Segment {
    Part part = Part::End;
    size_t entry = 0;   // the entry's index (not for End)
    int64_t start = 0;  // first byte of the segment in the archive
    int64_t length = 0;
  };

  // Lays the entries out in the order given. Errors: ErrNameTooLong,
  // ErrNegativeSize.
  static std::pair<Layout, Error> Build(std::vector<Entry> entries);

  Layout() = default;

  // The archive's length in bytes.
  int64_t Size() const { return size_; }
  size_t Count() const { return entries_.size(); }
  const Entry& EntryAt(size_t i) const { return entries_[i]; }

  // Where entry i's local header, body and descriptor begin; BodyOffset +
  // size is where its descriptor begins.
  int64_t HeaderOffset(size_t i) const { return local_[i]; }
  int64_t BodyOffset(size_t i) const { return local_[i] + localHeaderLen(i); }
  int64_t DescriptorOffset(size_t i) const { return BodyOffset(i) + entries_[i].size; }
  // Where the central directory begins, and the end records.
  int64_t CentralOffset() const { return local_.back(); }
  int64_t EndOffset() const { return CentralOffset() + central_.back(); }
  // Whether the archive needs the Zip64 end records.
  bool Zip64End() const;

  // The segment holding byte `pos` (0 <= pos < Size()). Empty segments
  // (the body of an empty file) are never returned.
  Segment At(int64_t pos) const;

  // The bytes of a header segment (any part but Body), appended to `out`.
  // `crc` is the entry's CRC-32, used by Descriptor and Central (0 for an
  // entry without a body).
  void Render(const Segment& s, uint32_t crc, std::string& out) const;

 private:
  bool sizeIs64(size_t i) const { return entries_[i].size >= 0xFFFFFFFFLL; }
  bool offsetIs64(size_t i) const { return local_[i] >= 0xFFFFFFFFLL; }
  bool hasTime(size_t i) const;
  int64_t localHeaderLen(size_t i) const;
  int64_t descriptorLen(size_t i) const;
  int64_t centralLen(size_t i) const;
  int64_t endLen() const;
  void renderLocal(size_t i, std::string& out) const;
  void renderDescriptor(size_t i, uint32_t crc, std::string& out) const;
  void renderCentral(size_t i, uint32_t crc, std::string& out) const;
  void renderEnd(std::string& out) const;

  std::vector<Entry> entries_;
  // local_[i]: where entry i's local header begins; local_[n]: where the
  // central directory begins.
  std::vector<int64_t> local_{0};
  // central_[i]: where entry i's central record begins, counted from the
  // start of the central directory; central_[n]: its size.
  std::vector<int64_t> central_{0};
  int64_t size_ = 0;
};

}  // namespace zip
