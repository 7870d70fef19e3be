// FileSource: how the zip reader and the CRC worker open an entry's file,
// and the check that the file opened is the one the entry describes.
#pragma once

#include <memory>
#include <utility>

#include "src/base/io.h"
#include "src/errors/error.h"
#include "src/fs/fs.h"
#include "src/zip/layout.h"

namespace zip {

// "zip: file changed while being zipped": the file opened for an entry is
// not of the size (or time) the entry was laid out with, so its bytes (or
// the CRC computed of them) would not fit the archive.
extern const Error ErrChanged;

// Opens files through an ISimpleFS. Safe for concurrent use as far as the
// file system is.
class FileSource {
 public:
  explicit FileSource(fs::ISimpleFS& fsys) : fs_(fsys) {}
  virtual ~FileSource() = default;

  // A reader on the entry's file, positioned at its start, whose file has
  // the entry's size and modification time. Errors: the file system's
  // (GetFileReader), ErrChanged (wrapped with the name).
  virtual std::pair<std::unique_ptr<io::ReadSeekCloser>, Error> Open(const Entry& e) const;

 private:
  fs::ISimpleFS& fs_;
};

}  // namespace zip
