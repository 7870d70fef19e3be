// The stream interfaces every component shares: a source of bytes, one whose
// position can be set, something to close, something that takes a whole
// stream, and a source whose body is pieces (bytes, or regions of an open
// file that the consumer sends itself).
//
// They are deliberately small, so that a type implements only what it can
// do and a caller asks for the least it needs. None is safe for concurrent
// use unless the implementing type says so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "src/errors/error.h"

namespace io {

using errors::Error;

// A source of bytes, read in order.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf; {0, errors::ErrEOF} at the end, else the
  // source's own failure (a read of a file fails). Bytes that come with an
  // error still count; the error ends the stream.
  virtual std::pair<size_t, Error> Read(char* buf, size_t n) = 0;
};

// A reader whose position can be set, usually an open file.
class ReadSeeker : public Reader {
 public:
  // Moves the position; whence 0 counts from the start, 1 from the current
  // position, 2 from the end. Returns the new position, or the source's
  // error (a bad whence or a negative result is refused).
  virtual std::pair<int64_t, Error> Seek(int64_t offset, int whence) = 0;
  // The open file behind the source, so that its bytes can be sent or named
  // as regions instead of read (sendfile); -1 when there is none, or once
  // the source is closed.
  virtual int Fd() const { return -1; }
};

// Something that holds a resource until it is closed.
class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the resource; an error when that fails or when it was already
  // closed. Later use of the object fails.
  virtual Error Close() = 0;
};

// Something that takes everything a reader gives.
class ReaderFrom {
 public:
  virtual ~ReaderFrom() = default;
  // Copies src into this object until src's EOF; the count copied and the
  // first error of src (other than EOF) or of this object's own writes.
  virtual std::pair<int64_t, Error> ReadFrom(Reader& src) = 0;
};

// An open file handle owned by its caller: read, seek, copy into, close.
class ReadSeekCloser : public ReadSeeker, public Closer, public ReaderFrom {};

// What a PieceReader hands out: n bytes copied into the caller's buffer, or
// (fd >= 0) the region [offset, offset+length) of an open file for the
// caller to send itself.
struct Piece {
  size_t n = 0;
  int fd = -1;
  int64_t offset = 0;
  int64_t length = 0;
  bool IsRegion() const { return fd >= 0; }
};

// A source that can name file regions instead of copying their bytes, so
// that its consumer sends them straight from the file (sendfile). Read must
// give the same stream with the regions' bytes copied in.
class PieceReader : public Reader {
 public:
  // The next piece; {.., errors::ErrEOF} at the end, which may come with a
  // last piece. A region handed out counts as sent once the next Read or
  // ReadPiece is called; a consumer that cannot send it stops reading
  // (and tells the source so where the source has a way to hear it).
  virtual std::pair<Piece, Error> ReadPiece(char* buf, size_t n) = 0;
};

}  // namespace io
