// ISimpleFS: the handlers' only way to the disk. Paths are relative,
// slash-separated and always resolved below the storage root.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/io.h"
#include "src/errors/error.h"

namespace fs {

using errors::Error;

// What Stat and ListDir report of an entry.
struct FileInfo {
  std::string name;   // base name
  int64_t size = 0;   // bytes
  mode_t mode = 0;    // st_mode
  std::chrono::system_clock::time_point mod_time;  // nanosecond precision
  // The same time as whole seconds and nanoseconds (0..999999999): file
  // systems hold times past what mod_time can (its clock ends in 2262).
  // Both zero means "not given": readers then take mod_time.
  int64_t mod_sec = 0;
  int64_t mod_nsec = 0;
  bool is_dir = false;
};

// Errors: each operation fails with the system's error for its path
// (IsNotExist() tells a missing one); an implementation adds its own shared
// values (see LocalFS).
class ISimpleFS {
 public:
  virtual ~ISimpleFS() = default;
  virtual Error Close() = 0;
  virtual Error Create(const std::string& path) = 0;
  // A read-only handle on the file, owned (and to be closed) by the caller.
  // Its ReadFrom fails: the handle cannot be written.
  virtual std::pair<std::unique_ptr<io::ReadSeekCloser>, Error> GetFileReader(const std::string& path) = 0;
  virtual std::pair<std::vector<FileInfo>, Error> ListDir(const std::string& path) = 0;
  virtual Error MkdirAll(const std::string& path) = 0;
  // Returns the count read; errors::ErrEOF when the end came first.
  virtual std::pair<size_t, Error> ReadAt(const std::string& path, char* buf, size_t n, int64_t off) = 0;
  virtual Error Remove(const std::string& path) = 0;
  virtual Error Rename(const std::string& old_path, const std::string& new_path) = 0;
  virtual std::string Root() const = 0;
  virtual std::pair<FileInfo, Error> Stat(const std::string& path) = 0;
  virtual Error Sync() = 0;
  virtual std::pair<size_t, Error> WriteAt(const std::string& path, const char* buf, size_t n, int64_t off) = 0;
};

}  // namespace fs
