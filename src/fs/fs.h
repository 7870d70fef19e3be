// ISimpleFS: the handlers' only way to the disk. Paths are relative,
// slash-separated and always resolved below the storage root.
#pragma once

#include <sys/types.h>

#include <cerrno>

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

// What DiskSpace reports of the file system holding a path, in bytes.
struct SpaceInfo {
  uint64_t available = 0;  // what an unprivileged writer may still use
  uint64_t used = 0;       // taken on the whole file system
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

  // Like WriteAt, but the bytes need not be durable on return: SyncData
  // makes them so. For a writer that counts many writes at one sync.
  // Errors: WriteAt's.
  virtual std::pair<size_t, Error> WriteAtNoSync(const std::string& path, const char* buf, size_t n, int64_t off) {
    return WriteAt(path, buf, n, off);
  }
  // Returns once every byte written to `path` is durable (those of
  // WriteAtNoSync too). Errors: the system's, also for a sync the
  // implementation ran on its own that lost such bytes.
  virtual Error SyncData(const std::string& path) { return Error(); }

  // Renames a file onto new_path in one step, replacing a file there, so a
  // reader sees either the old file or the new one. Errors: the system's
  // (EISDIR when new_path is a folder); ENOTSUP where not implemented.
  virtual Error Replace(const std::string& old_path, const std::string& new_path) {
    return Error::Sys("rename", old_path + " " + new_path, ENOTSUP);
  }
  // The space of the file system holding `path`. Errors: the system's;
  // ENOTSUP where not implemented.
  virtual std::pair<SpaceInfo, Error> DiskSpace(const std::string& path) {
    return {SpaceInfo{}, Error::Sys("statvfs", path, ENOTSUP)};
  }
};

}  // namespace fs
