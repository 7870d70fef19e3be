// LocalFS over a real folder: paths that never leave the root, creating,
// reading and writing at offsets, renames that never replace, folder trees,
// readers, handles under concurrent closes, and a full or read-only disk.
// (The cache of open files and Stat: localfs_cache_test.cpp.)
#include "src/fs/local/fs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_assert.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace stdfs = std::filesystem;
using errors::Error;
using fs::local::LocalFS;
using fs::local::NewLocalFS;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Path cleaning itself is base::CleanPath's (tests/src/base).
TEST(LocalFSPaths, TranslateNeverLeavesTheRoot) {
  auto lfs = NewLocalFS("/srv/root/", 0660, 128, 60);
  const std::pair<const char*, const char*> tr[] = {
      {"", "/srv/root"},           {"/", "/srv/root"},         {".", "/srv/root"},
      {"a/../b", "/srv/root/b"},   {"../../x", "/srv/root/x"}, {"../../etc/x", "/srv/root/etc/x"},
      {"//a//b/", "/srv/root/a/b"}, {"a/../../..", "/srv/root"}, {"uploadings/ab", "/srv/root/uploadings/ab"},
  };
  for (const auto& [in, want] : tr) EXPECT_EQ(lfs->translate(in), want) << in;

  // An empty root means the working directory.
  auto rel = NewLocalFS("", 0660, 128, 60);
  EXPECT_EQ(rel->Root(), ".");
  EXPECT_EQ(rel->translate("../a"), "a");
}

// A NUL would cut the name short at the system call; every operation
// refuses it instead of acting on the shorter path.
TEST(LocalFSPaths, NulInsideAPathIsInvalidForEveryOperation) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  stdfs::create_directories(d / "dir");
  WriteFile(d / "dir/f", "data");
  const std::string nul("dir/\0f", 6);
  char buf[4];
  struct Case {
    const char* op;
    errors::Error err;
  };
  const std::vector<Case> cases = {
      {"Create", lfs->Create(std::string("dir/g\0", 6))},
      {"MkdirAll", lfs->MkdirAll(nul + "/sub")},
      {"Stat", lfs->Stat(nul).second},
      {"ListDir", lfs->ListDir(std::string("dir\0", 4)).second},
      {"ReadAt", lfs->ReadAt(nul, buf, sizeof buf, 0).second},
      {"WriteAt", lfs->WriteAt(nul, "x", 1, 0).second},
      {"WriteAtNoSync", lfs->WriteAtNoSync(nul, "x", 1, 0).second},
      {"SyncData", lfs->SyncData(nul)},
      {"GetFileReader", lfs->GetFileReader(nul).second},
      {"Rename from", lfs->Rename(nul, "dir/h")},
      {"Rename to", lfs->Rename("dir/f", nul + "h")},
      {"Remove", lfs->Remove(std::string("\0", 1))},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.err) << c.op;
    EXPECT_NE(c.err.Message().find("Invalid argument"), std::string::npos) << c.op << ": " << c.err.Message();
  }
  EXPECT_EQ(ReadFile(d / "dir/f"), "data");
  EXPECT_FALSE(stdfs::exists(d / "dir/g"));
  EXPECT_FALSE(stdfs::exists(d / "dir/h"));
  EXPECT_FALSE(stdfs::exists(d / "dir/sub"));
}

// A time past the nanosecond clock (ext4 keeps up to 2446) is reported
// exactly in seconds and nanoseconds; mod_time is pinned, not wrapped.
TEST(LocalFSPaths, TimesPastTheNanosecondClock) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  WriteFile(d / "far", "x");
  struct timespec ts[2] = {{13574606400LL, 7}, {13574606400LL, 7}};
  struct stat st;
  if (::utimensat(AT_FDCWD, (d / "far").c_str(), ts, 0) != 0 || ::stat((d / "far").c_str(), &st) != 0 ||
      st.st_mtim.tv_sec != ts[1].tv_sec) {
    GTEST_SKIP() << "this file system does not keep such times";
  }
  auto [info, err] = lfs->Stat("far");
  ASSERT_OK(err);
  auto [list, lerr] = lfs->ListDir("");
  ASSERT_OK(lerr);
  ASSERT_EQ(list.size(), 1u);
  for (const auto& fi : {info, list[0]}) {
    EXPECT_EQ(fi.mod_sec, 13574606400LL);
    EXPECT_EQ(fi.mod_nsec, 7);
    EXPECT_EQ(fi.mod_time, std::chrono::system_clock::time_point::max());
  }
}

TEST(LocalFSCreate, ExclusiveAndErrorsLikeThePlatform) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  WriteFile(d / "exists", "keep me");

  Error err = lfs->Create("exists");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), EEXIST);
  EXPECT_EQ(err.Message(), "open " + (d / "exists") + ": File exists");
  EXPECT_EQ(ReadFile(d / "exists"), "keep me");

  err = lfs->Create("no/parent/f");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_EQ(err.Message(), "open " + (d / "no/parent/f") + ": No such file or directory");
  EXPECT_EQ(lfs->CachedCount(), 0u) << "a failed open adds no entry";

  ASSERT_FALSE(lfs->Create("new"));
  EXPECT_TRUE(lfs->IsCached("/new")) << "two spellings share one entry";
  struct stat st;
  ASSERT_EQ(::stat((d / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0660 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(LocalFSReadWrite, EOFAndNegativeOffsets) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  WriteFile(d / "hundred", std::string(100, 'h'));
  WriteFile(d / "empty", "");
  std::vector<char> buf(512);

  struct Case {
    const char* path;
    int64_t off;
    size_t want_n;
  };
  for (const Case& c : {Case{"hundred", 0, 100}, Case{"empty", 0, 0}, Case{"hundred", 90, 10},
                        Case{"hundred", 500, 0}}) {
    auto [n, err] = lfs->ReadAt(c.path, buf.data(), buf.size(), c.off);
    EXPECT_EQ(n, c.want_n) << c.path << "@" << c.off;
    EXPECT_TRUE(err.Is(errors::ErrEOF)) << c.path << "@" << c.off;
    EXPECT_EQ(err.Message(), "EOF");
  }
  auto [n, err] = lfs->ReadAt("hundred", buf.data(), 100, 0);
  EXPECT_EQ(n, 100u);
  EXPECT_FALSE(err) << "a full buffer is no EOF";

  std::tie(n, err) = lfs->ReadAt("hundred", buf.data(), 10, -1);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Errno(), EINVAL);
  EXPECT_EQ(err.Message(), "seek " + (d / "hundred") + ": Invalid argument");
  std::tie(n, err) = lfs->WriteAt("hundred", "zz", 2, -5);
  EXPECT_EQ(err.Errno(), EINVAL);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ReadFile(d / "hundred"), std::string(100, 'h'));
  EXPECT_TRUE(lfs->IsCached("hundred")) << "a failed seek leaves the entry cached";
}

// Long writes go out in pieces: every byte lands where it belongs, over old
// content and past the end, whatever the offset and length.
// Both ways of writing: synced at once, or handed on for SyncData (which
// then has the same file, and fails for a file that is not there).
TEST(LocalFSReadWrite, LongWritesLandWhole) {
  for (bool later : {false, true}) {
    TempDir d;
    auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
    auto write = [&](const std::string& data, size_t off) {
      return later ? lfs->WriteAtNoSync("long", data.data(), data.size(), static_cast<int64_t>(off))
                   : lfs->WriteAt("long", data.data(), data.size(), static_cast<int64_t>(off));
    };
    ASSERT_FALSE(lfs->Create("long"));
    std::string want(3 << 20, 'o');
    ASSERT_FALSE(write(want, 0).second);
    struct {
      size_t off, size;
    } cases[] = {
        {777, (5 << 20) + 123}, {0, (2 << 20) + 1}, {(1 << 20) - 1, 3 << 20}, {12345, 2 << 20}, {9 << 20, 4 << 20},
        {5, 3}, {(1 << 20) + 7, 1 << 20},
    };
    uint32_t seed = 1;
    for (const auto& c : cases) {
      std::string data(c.size, '\0');
      for (auto& ch : data) ch = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
      auto [n, err] = write(data, c.off);
      ASSERT_OK(err);
      EXPECT_EQ(n, c.size);
      if (want.size() < c.off + c.size) want.resize(c.off + c.size, '\0');
      want.replace(c.off, c.size, data);
      ASSERT_EQ(ReadFile(d / "long"), want) << "write of " << c.size << " at " << c.off << (later ? ", unsynced" : "");
    }
    EXPECT_OK(lfs->SyncData("long"));
    ASSERT_FALSE(lfs->Close());
    EXPECT_EQ(ReadFile(d / "long"), want);
    Error missing = NewLocalFS(d.Path(), 0660, 128, 60)->SyncData("missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.Errno(), ENOENT) << missing.Message();
  }
}

TEST(LocalFSRename, NeverReplaces) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  WriteFile(d / "src", "source");
  WriteFile(d / "file", "target");
  stdfs::create_directory(d / "dir");

  for (const char* target : {"file", "dir"}) {
    Error err = lfs->Rename("src", target);
    EXPECT_TRUE(err.Is(fs::local::ErrExist)) << target;
    EXPECT_EQ(err.Message(), "file already exists");
  }
  EXPECT_EQ(ReadFile(d / "src"), "source");
  EXPECT_EQ(ReadFile(d / "file"), "target");
  EXPECT_TRUE(stdfs::is_directory(d / "dir"));

  Error err = lfs->Rename("nope", "x");
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_EQ(err.Message(), "stat " + (d / "nope") + ": No such file or directory");

  err = lfs->Rename("src", "missing/parent/x");
  EXPECT_TRUE(err.IsNotExist()) << err.Message();

  ASSERT_FALSE(lfs->Rename("src", "dir/moved"));
  EXPECT_EQ(ReadFile(d / "dir/moved"), "source");
  EXPECT_FALSE(stdfs::exists(d / "src"));
}

TEST(LocalFSRename, ConcurrentRenamesOntoOneTargetOnlyOneWins) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  constexpr int kN = 16;
  for (int i = 0; i < kN; ++i) WriteFile(d / ("s" + std::to_string(i)), std::to_string(i));
  std::atomic<int> wins{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kN; ++i) {
    ts.emplace_back([&, i] {
      Error err = lfs->Rename("s" + std::to_string(i), "target");
      if (!err) wins++;
      else EXPECT_TRUE(err.Is(fs::local::ErrExist)) << err.Message();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wins.load(), 1);
  int left = 0;
  for (int i = 0; i < kN; ++i) left += stdfs::exists(d / ("s" + std::to_string(i)));
  EXPECT_EQ(left, kN - 1) << "no source was lost by being renamed over";
}

TEST(LocalFSTree, RemoveMkdirAllListDir) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  ASSERT_FALSE(lfs->MkdirAll("x/y/z"));
  ASSERT_FALSE(lfs->MkdirAll("x/y/z")) << "an existing folder is no error";
  WriteFile(d / "x/y/z/f", "1");
  WriteFile(d / "plain", "1");
  Error err = lfs->MkdirAll("plain");
  EXPECT_EQ(err.Errno(), ENOTDIR);
  EXPECT_EQ(lfs->MkdirAll("plain/sub").Errno(), ENOTDIR);

  ASSERT_FALSE(lfs->Remove("x"));
  EXPECT_FALSE(stdfs::exists(d / "x"));
  EXPECT_FALSE(lfs->Remove("x")) << "a missing path is no error";

  // Links go, never what they point at.
  TempDir outside;
  stdfs::create_directory(outside / "sub");
  WriteFile(outside / "sub/keep", "k");
  ASSERT_FALSE(lfs->MkdirAll("held"));
  stdfs::create_directory_symlink(outside.Path(), d / "held/link");
  stdfs::create_directory_symlink(outside.Path(), d / "toplink");
  ASSERT_FALSE(lfs->Remove("held"));
  ASSERT_FALSE(lfs->Remove("toplink"));
  EXPECT_FALSE(stdfs::exists(d / "held"));
  EXPECT_FALSE(stdfs::is_symlink(d / "toplink"));
  EXPECT_EQ(ReadFile(outside / "sub/keep"), "k");

  stdfs::create_directory(d / "list");
  for (const char* n : {"a", "B", "_c", "Z", "ab"}) WriteFile(d / (std::string("list/") + n), n);
  stdfs::create_directory(d / "list/dir");
  stdfs::create_directory_symlink(d / "list/dir", d / "list/link");
  auto [infos, lerr] = lfs->ListDir("list");
  ASSERT_FALSE(lerr);
  std::vector<std::string> names;
  for (const auto& fi : infos) names.push_back(fi.name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "Z", "_c", "a", "ab", "dir", "link"}));
  EXPECT_TRUE(infos[5].is_dir);
  EXPECT_FALSE(infos[6].is_dir) << "links are not followed";
  EXPECT_TRUE(S_ISLNK(infos[6].mode));
  EXPECT_EQ(infos[3].size, 1);

  auto [none, nerr] = lfs->ListDir("nowhere");
  EXPECT_TRUE(nerr.IsNotExist());
}

TEST(LocalFSReader, ReadSeekAndOwnership) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 0, 60);
  ASSERT_FALSE(lfs->Create("fill"));  // the cache is full; readers do not count
  WriteFile(d / "r", "0123456789");
  auto [rd, err] = lfs->GetFileReader("r");
  ASSERT_FALSE(err);
  char buf[16];
  auto [pos, serr] = rd->Seek(-3, 2);
  EXPECT_EQ(pos, 7);
  auto [n, rerr] = rd->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "789");
  std::tie(n, rerr) = rd->Read(buf, sizeof buf);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(rerr.Is(errors::ErrEOF));
  auto [rd2, err2] = lfs->GetFileReader("r");
  ASSERT_FALSE(err2);
  auto [copied, cerr] = rd->ReadFrom(*rd2);
  EXPECT_TRUE(cerr) << "the reader is read-only";
  EXPECT_FALSE(rd->Close());
  EXPECT_TRUE(rd->Close()) << "closing twice is an error";
  EXPECT_EQ(rd->Fd(), -1);
  EXPECT_EQ(lfs->CachedCount(), 1u);
  auto [none, oerr] = lfs->GetFileReader("missing");
  EXPECT_TRUE(oerr.IsNotExist());
}

// Clean passes close handles that other threads are using. A write must
// then either land in its own file or fail; it must never reach another
// file that happened to get the same descriptor number.
TEST(LocalFSConcurrency, ClosedHandleNeverReachesAnotherFile) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 1000, 0);
  constexpr int kFiles = 12;
  constexpr int kLen = 64;
  for (int i = 0; i < kFiles; ++i) WriteFile(d / ("f" + std::to_string(i)), std::string(kLen, '.'));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, writes{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < kFiles; ++i) {
    ts.emplace_back([&, i] {
      const std::string name = "f" + std::to_string(i);
      const char mark = static_cast<char>('A' + i);
      std::string chunk(8, mark);
      unsigned k = 0;
      while (!stop.load()) {
        auto [n, err] = lfs->WriteAt(name, chunk.data(), chunk.size(), (k++ % 8) * 8);
        if (err) {
          EXPECT_TRUE(err.Is(fs::local::ErrClosed)) << err.Message();
          failures++;
        } else {
          writes++;
        }
        char rb[8];
        auto [rn, rerr] = lfs->ReadAt(name, rb, sizeof rb, 0);
        (void)rn;
        (void)rerr;
      }
    });
  }
  // One more thread churns the cache with Sync passes.
  ts.emplace_back([&] {
    while (!stop.load()) (void)lfs->Sync();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop = true;
  for (auto& t : ts) t.join();
  EXPECT_GT(writes.load(), 0);
  for (int i = 0; i < kFiles; ++i) {
    std::string got = ReadFile(d / ("f" + std::to_string(i)));
    ASSERT_EQ(got.size(), static_cast<size_t>(kLen));
    for (char ch : got) ASSERT_TRUE(ch == '.' || ch == 'A' + i) << "file " << i << " got a byte of file " << (ch - 'A');
  }
  ASSERT_FALSE(lfs->Close());
  std::cout << "writes " << writes.load() << ", refused after close " << failures.load() << "\n";
}

// A fresh directory with a 1 MiB tmpfs on it (needs root).
class OnTmpfs : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
    if (::mount("tmpfs", d.Path().c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(d.Path().c_str(), MNT_DETACH);
  }
  TempDir d;

 private:
  bool mounted_ = false;
};
class LocalFSFullDisk : public OnTmpfs {};
class LocalFSReadOnly : public OnTmpfs {};

// On a full disk a write that is cut short gives its space back, so the
// store beside it can still commit and the same write can be retried.
TEST_F(LocalFSFullDisk, FailedWriteGivesTheSpaceBack) {
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  ASSERT_FALSE(lfs->Create("big"));
  auto [n0, e0] = lfs->WriteAt("big", "head", 4, 0);
  ASSERT_FALSE(e0);
  // One write, and one long enough to go out in pieces of which the first
  // fit: either way all of it is taken back.
  // Synced or not.
  for (size_t size : {size_t{2} << 20, size_t{5} << 20}) {
    for (bool later : {false, true}) {
      const std::string chunk(size, 'x');
      auto [n, err] = later ? lfs->WriteAtNoSync("big", chunk.data(), chunk.size(), 4)
                            : lfs->WriteAt("big", chunk.data(), chunk.size(), 4);
      ASSERT_TRUE(err) << size;
      EXPECT_EQ(err.Errno(), ENOSPC) << err.Message();
      EXPECT_EQ(stdfs::file_size(d / "big"), 4u) << "the partial write was taken back" << (later ? ", unsynced" : "");
    }
  }
  size_t n = 0;
  Error err;
  // The space is free again: a write that fits goes through.
  const std::string small(512 << 10, 'y');
  std::tie(n, err) = lfs->WriteAt("big", small.data(), small.size(), 4);
  EXPECT_OK(err);
  EXPECT_EQ(n, small.size());
  ASSERT_FALSE(lfs->Close());
}

// Reading needs no write access: a file on a read-only file system (or one
// the server may only read) is still read through the cache, while a write
// to it fails as the platform says.
TEST_F(LocalFSReadOnly, ReadAtOfAFileThatCannotBeWritten) {
  WriteFile(d / "ro", "read me");
  ASSERT_EQ(::mount(nullptr, d.Path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  // A write that opens the file reports why it cannot.
  auto [w0, werr0] = NewLocalFS(d.Path(), 0660, 128, 60)->WriteAt("ro", "x", 1, 0);
  EXPECT_EQ(werr0.Errno(), EROFS) << werr0.Message();
  char buf[16];
  auto [n, err] = lfs->ReadAt("ro", buf, sizeof buf, 0);
  EXPECT_TRUE(err.Is(errors::ErrEOF)) << err.Message();
  EXPECT_EQ(std::string(buf, n), "read me");
  auto [w, werr] = lfs->WriteAt("ro", "x", 1, 0);
  EXPECT_EQ(werr.Errno(), EBADF) << werr.Message();
  EXPECT_EQ(w, 0u);
  std::tie(n, err) = lfs->ReadAt("ro", buf, 4, 5);
  EXPECT_TRUE(err.Is(errors::ErrEOF)) << err.Message();
  EXPECT_EQ(std::string(buf, n), "me");
}
