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

// A read-only file handle owned by its caller.
class ReadCloseSeeker {
 public:
  virtual ~ReadCloseSeeker() = default;
  virtual Error Close() = 0;
  // Reads up to n bytes; {0, errors::ErrEOF} at the end of the file.
  virtual std::pair<size_t, Error> Read(char* buf, size_t n) = 0;
  // Copies everything from `src` into the file (fails on a read-only handle).
  virtual std::pair<int64_t, Error> ReadFrom(ReadCloseSeeker& src) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  virtual std::pair<int64_t, Error> Seek(int64_t offset, int whence) = 0;
  // The descriptor, for zero-copy transfers (sendfile); -1 when closed.
  virtual int Fd() const = 0;
};

// Errors: each operation fails with the system's error for its path
// (IsNotExist() tells a missing one); an implementation adds its own shared
// values (see LocalFS).
class ISimpleFS {
 public:
  virtual ~ISimpleFS() = default;
  virtual Error Close() = 0;
  virtual Error Create(const std::string& path) = 0;
  virtual std::pair<std::unique_ptr<ReadCloseSeeker>, Error> GetFileReader(const std::string& path) = 0;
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
