/*
 * Does positioned reads and writes, syncs, truncation and size queries on one owned descriptor,
 * turning system call failures into an Error that carries the operation, path and errno. Transfers
 * repeat until the range is done, retrying when a signal interrupts them.
 */
#include "src/kvstore/filedbpvd/db/file.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace kvdb {

OSFile::~OSFile() {
  if (fd_ >= 0) ::close(fd_);
}

Error OSFile::PWrite(const void* buf, size_t n, uint64_t off) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("write", path_, errno);
    }
    // A short write is not an error: if 4096 of 8192 bytes went out, the next pass writes the
    // other 4096 at off + 4096.
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return {};
}

Error OSFile::PRead(void* buf, size_t n, uint64_t off, size_t* got) {
  char* p = static_cast<char*>(buf);
  size_t total = 0;
  while (total < n) {
    ssize_t r = ::pread(fd_, p + total, n - total, static_cast<off_t>(off + total));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Error::Sys("read", path_, errno);
    }
    // End of file is no error, so callers must compare *got with n; on failure *got stays unset.
    if (r == 0) break;
    total += static_cast<size_t>(r);
  }
  *got = total;
  return {};
}

Error OSFile::DataSync() {
  if (::fdatasync(fd_) != 0) return Error::Sys("fdatasync", path_, errno);
  return {};
}

Error OSFile::Sync() {
  if (::fsync(fd_) != 0) return Error::Sys("fsync", path_, errno);
  return {};
}

Error OSFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::Sys("truncate", path_, errno);
  return {};
}

Error OSFile::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return Error::Sys("stat", path_, errno);
  *size = static_cast<uint64_t>(st.st_size);
  return {};
}

}  // namespace kvdb
