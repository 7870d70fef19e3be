// Whole files, folder counts and quiet changes of files for tests (header
// only).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace testsupport {

// The whole file; "" when it is missing.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces the file with `data`, making the folders above it first.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << data;
}

// The entries of a folder, "." and ".." not counted; -1 when it cannot be
// read. For /proc/<pid>/task and /proc/<pid>/fd: a process's threads and
// open descriptors.
inline int CountEntries(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return ec ? -1 : n;
}

// Writes `data` over the start of the file and gives it back the times it
// had: a change that size and modification time cannot see. False when the
// file could not be examined or written.
inline bool OverwriteKeepingTimes(const std::string& path, const std::string& data) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  const int fd = ::open(path.c_str(), O_WRONLY);
  if (fd < 0) return false;
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  const bool ok = ::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size()) &&
                  ::futimens(fd, times) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
