// The engine's writes and syncs go through IFile, so tests can stop a commit
// at any write or sync (or tear a write) and look at what reached the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/errors/error.h"

namespace kvdb {

using errors::Error;

// Every operation fails with the system's error (ErrCorrupt never).
class IFile {
 public:
  virtual ~IFile() = default;
  virtual int Fd() const = 0;  // for locking and mapping only
  virtual const std::string& Path() const = 0;
  virtual Error PWrite(const void* buf, size_t n, uint64_t off) = 0;
  virtual Error PRead(void* buf, size_t n, uint64_t off, size_t* got) = 0;
  virtual Error DataSync() = 0;
  virtual Error Sync() = 0;
  virtual Error Truncate(uint64_t size) = 0;
  virtual Error Size(uint64_t* size) = 0;
};

// The plain descriptor; owns and closes it.
class OSFile : public IFile {
 public:
  OSFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~OSFile() override;
  int Fd() const override { return fd_; }
  const std::string& Path() const override { return path_; }
  Error PWrite(const void* buf, size_t n, uint64_t off) override;
  Error PRead(void* buf, size_t n, uint64_t off, size_t* got) override;
  Error DataSync() override;
  Error Sync() override;
  Error Truncate(uint64_t size) override;
  Error Size(uint64_t* size) override;

 private:
  int fd_;
  std::string path_;
};

// Lets a caller wrap the opened file (fault injection in tests).
using FileWrapper = std::function<std::unique_ptr<IFile>(std::unique_ptr<IFile>)>;

}  // namespace kvdb
