// ArchiveReader: the bytes [start, end) of a laid-out zip archive as a
// source of pieces: headers, descriptors and the central directory as
// bytes, file bodies as regions of the open files (sent with sendfile), so
// that memory stays the same whatever the archive's size. A plain Read
// gives the same bytes with the bodies copied in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "src/base/io.h"
#include "src/errors/error.h"
#include "src/zip/file_source.h"
#include "src/zip/layout.h"

namespace zip {

// Where the reader gets the CRC-32 of an entry with a body (CrcWorker).
class CrcSource {
 public:
  virtual ~CrcSource() = default;
  // The entry's CRC, waiting for it when it is being computed. Errors: the
  // source's own (the file could not be read, or changed).
  virtual std::pair<uint32_t, Error> Crc(size_t entry) = 0;
  // The position the reader has reached (everything before it handed
  // out), so that a source working ahead can pace itself.
  virtual void Progress(int64_t pos) {}
};

class ArchiveReader : public io::PieceReader {
 public:
  // Bodies of at most this many bytes are copied in beside the headers
  // around them rather than sent as regions: for many small files one
  // write beats a send per file.
  static constexpr int64_t kInlineBody = 16 * 1024;
  // A region is at most this long, so that the position the CRC source
  // paces itself by moves along inside a large file too.
  static constexpr int64_t kMaxRegion = 16 << 20;

  // 0 <= start <= end <= layout.Size(). The layout, files and CRCs must
  // outlive the reader.
  ArchiveReader(const Layout& layout, const FileSource& files, CrcSource& crcs, int64_t start, int64_t end);
  ~ArchiveReader() override;

  // Errors beside ErrEOF at the end: the CRC source's, FileSource::Open's,
  // the file's read errors, and "zip: file ended early" when a body's file
  // holds fewer bytes than laid out. After an error the stream is over.
  std::pair<size_t, Error> Read(char* buf, size_t n) override;
  std::pair<io::Piece, Error> ReadPiece(char* buf, size_t n) override;

  // The position reached in the archive.
  int64_t Position() const { return pos_; }

 private:
  std::pair<io::Piece, Error> next(char* buf, size_t n, bool regions);
  // Makes `entry`'s file the open one.
  Error openBody(size_t entry);
  // Copies n body bytes of the open file from offset off into buf.
  Error copyBody(int64_t off, char* buf, size_t n);
  void closeBody();

  const Layout& layout_;
  const FileSource& files_;
  CrcSource& crcs_;
  int64_t pos_;
  int64_t end_;
  Error err_;
  // The rendered header segment that starts at scratchStart_ (-1: none).
  std::string scratch_;
  int64_t scratchStart_ = -1;
  // The open body file and its entry.
  std::unique_ptr<io::ReadSeekCloser> body_;
  size_t bodyEntry_ = 0;
};

}  // namespace zip
