// The archives that need Zip64, from the real binary: one over 4 GiB built
// from sparse files (a member over 4 GiB, members past the 4 GiB offset)
// and one of more than 65,535 members, each read back by unzip, 7-Zip and
// Python. Labelled "large": about half a minute, and some GiB read.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/integration/zip/zip_check.h"
#include "tests/support/files.h"
#include "tests/support/suite_server.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using testsupport::WriteFile;

class ZipLarge : public testsupport::SuiteServer {
 protected:
  testsupport::TempDir scratch_{"ferrydock-zip-large"};
};

// A sparse file of `size` bytes with `head` at its start and `tail` at its
// end, so that a reader that loses its place reads the wrong bytes.
void sparse(const std::string& path, int64_t size, const std::string& head, const std::string& tail) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), size - int64_t(tail.size())), ssize_t(tail.size()));
  ::close(fd);
}

TEST_F(ZipLarge, OverFourGiBFromSparseFiles) {
  const std::string d = (files() / "huge").string();
  sparse(d + "/a-big.bin", (int64_t(4) << 30) + 12345, "head of the big one", "tail of the big one");
  sparse(d + "/b-second.bin", int64_t(256) << 20, "second", "end of the second");
  WriteFile(d + "/c-after.txt", "after 4 GiB\n");
  stdfs::create_directories(d + "/d-folder");
  const std::string url = "/v1/fs/zip?fp=/huge";
  const std::string path = scratch_ / "huge.zip";
  zipcheck::Download dl = zipcheck::DownloadTo(port(), url, path);
  ASSERT_EQ(dl.head.status, 200);
  ASSERT_TRUE(dl.complete) << dl.bytes << " of " << dl.head.Header("Content-Length");
  EXPECT_GT(dl.bytes, (int64_t(4) << 30) + (int64_t(256) << 20));
  zipcheck::CheckWithReaders(path, files().string(),
                             {"huge/", "huge/a-big.bin", "huge/b-second.bin", "huge/c-after.txt", "huge/d-folder/"},
                             scratch_.Path());
  // The tail (the end of the last body, the central directory and the
  // Zip64 end records) as a range of its own.
  const std::string whole = testsupport::ReadFile(path);
  const int64_t n = int64_t(whole.size());
  const std::string tailPath = scratch_ / "tail.bin";
  zipcheck::Download tail = zipcheck::DownloadTo(port(), url, tailPath,
                                                 {{"Range", "bytes=" + std::to_string(n - 4096) + "-"},
                                                  {"If-Range", dl.head.Header("ETag")}});
  ASSERT_EQ(tail.head.status, 206);
  EXPECT_TRUE(testsupport::ReadFile(tailPath) == whole.substr(size_t(n - 4096)));
}

TEST_F(ZipLarge, MoreThan65535Members) {
  const std::string d = (files() / "many").string();
  std::vector<std::string> names = {"many/"};
  const int kFolders = 70, kPerFolder = 1000;
  for (int f = 0; f < kFolders; f++) {
    const std::string sub = "many/f" + std::to_string(f) + "/";
    names.push_back(sub);
    stdfs::create_directories(files() / sub);
    for (int i = 0; i < kPerFolder; i++) {
      const std::string name = sub + std::to_string(i) + ".txt";
      std::ofstream(files() / name) << (i % 4 == 0 ? "" : name);
      names.push_back(name);
    }
  }
  const std::string path = scratch_ / "many.zip";
  zipcheck::Download dl = zipcheck::DownloadTo(port(), "/v1/fs/zip?fp=/many", path);
  ASSERT_EQ(dl.head.status, 200);
  ASSERT_TRUE(dl.complete);
  ASSERT_GT(names.size(), size_t(65535));
  zipcheck::CheckWithReaders(path, files().string(), names, scratch_.Path());
}

}  // namespace
