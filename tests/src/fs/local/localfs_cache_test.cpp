// LocalFS's cache of open files: writes through it, its limit and expiry,
// the passes that close expired entries, syncs and their failures, and Stat
// from a cached handle or the path, with entries of removed, renamed or
// replaced files dropped.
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

TEST(LocalFSCache, WritesThroughTheCacheAndReopensAfterExpiry) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 0);
  ASSERT_FALSE(lfs->Create("up"));
  auto [n, err] = lfs->WriteAt("up", "hello", 5, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 5u);
  // TTL 0: a full pass closes it; the next write reopens and lands at its offset.
  ASSERT_FALSE(lfs->Sync());
  EXPECT_FALSE(lfs->IsCached("up"));
  std::tie(n, err) = lfs->WriteAt("up", " world", 6, 5);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(lfs->IsCached("up"));
  // Past the end: the gap reads back as zero bytes.
  std::tie(n, err) = lfs->WriteAt("up", "!", 1, 14);
  ASSERT_FALSE(err);
  EXPECT_EQ(ReadFile(d / "up"), std::string("hello world\0\0\0!", 15));

  // WriteAt of a file that does not exist reports the open error.
  std::tie(n, err) = lfs->WriteAt("missing", "x", 1, 0);
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_FALSE(lfs->IsCached("missing"));
}

// A full cache makes room (eviction_test.cpp has how): it
// never refuses a new entry while another is idle.
TEST(LocalFSCache, LimitZeroHoldsOneEntry) {
  TempDir d;
  WriteFile(d / "other", "data");
  auto lfs = NewLocalFS(d.Path(), 0660, 0, 60);
  ASSERT_FALSE(lfs->Create("a"));
  EXPECT_EQ(lfs->CachedCount(), 1u);
  ASSERT_FALSE(lfs->Create("b"));
  EXPECT_EQ(lfs->CachedCount(), 1u);
  EXPECT_TRUE(lfs->IsCached("b"));
  char buf[4];
  auto [n, err] = lfs->ReadAt("other", buf, sizeof buf, 0);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_TRUE(lfs->IsCached("other"));
  // The file let go is opened again at the next write.
  auto [w, werr] = lfs->WriteAt("a", "x", 1, 0);
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_EQ(ReadFile(d / "a"), "x");
  EXPECT_EQ(lfs->CachedCount(), 1u);
}

TEST(LocalFSCache, LimitIsMoreThanNEntries) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 3, 60);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(lfs->Create("f" + std::to_string(i))) << i;
  EXPECT_EQ(lfs->CachedCount(), 4u) << "holds limit + 1";
  ASSERT_FALSE(lfs->Create("f4"));
  EXPECT_EQ(lfs->CachedCount(), 4u);
  EXPECT_FALSE(lfs->IsCached("f0")) << "the one idle longest made room";
}

TEST(LocalFSCache, CreateOverTheLimitFirstClosesExpiredEntries) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 1, 0);
  ASSERT_FALSE(lfs->Create("a"));
  ASSERT_FALSE(lfs->Create("b"));
  ASSERT_FALSE(lfs->Create("c"));
  EXPECT_EQ(lfs->CachedCount(), 1u) << "the full pass closed every expired entry";
  EXPECT_TRUE(lfs->IsCached("c"));
}

// A full cache of expired entries must not refuse every later miss: only
// Create ran a clean pass there, so a server that only downloads (or an
// upload whose handle expired) stayed refused until the next upload began.
TEST(LocalFSCache, MissOverTheLimitFirstClosesExpiredEntries) {
  TempDir d;
  WriteFile(d / "other", "data");
  auto lfs = NewLocalFS(d.Path(), 0660, 1, 0);
  ASSERT_FALSE(lfs->Create("a"));
  ASSERT_FALSE(lfs->Create("b"));
  ASSERT_EQ(lfs->CachedCount(), 2u);
  char buf[4];
  auto [n, err] = lfs->ReadAt("other", buf, sizeof buf, 0);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(std::string(buf, n), "data");
  EXPECT_EQ(lfs->CachedCount(), 1u);
  EXPECT_TRUE(lfs->IsCached("other"));
  auto [w, werr] = lfs->WriteAt("a", "x", 1, 0);
  EXPECT_FALSE(werr) << werr.Message();
  EXPECT_EQ(ReadFile(d / "a"), "x");
}

TEST(LocalFSCache, MissRunsAPartialPassThatSparesTheNewEntry) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 1000, 0);
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(lfs->Create("f" + std::to_string(i)));
  EXPECT_EQ(lfs->CachedCount(), 15u) << "Create below the limit does not clean";
  WriteFile(d / "other", "0123456789");
  char buf[4];
  auto [n, err] = lfs->ReadAt("other", buf, sizeof buf, 2);
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(buf, n), "2345");
  EXPECT_TRUE(lfs->IsCached("other"));
  EXPECT_EQ(lfs->CachedCount(), 6u) << "10 examined and closed, the new one kept";
  // A hit does not clean.
  std::tie(n, err) = lfs->ReadAt("other", buf, sizeof buf, 0);
  EXPECT_EQ(lfs->CachedCount(), 6u);
}

TEST(LocalFSCache, SyncClosesOnlyExpiredEntries) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 1);
  ASSERT_FALSE(lfs->Create("old"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_FALSE(lfs->Create("young"));
  // A use does not refresh the age: the TTL counts from opening.
  auto [n, err] = lfs->WriteAt("old", "x", 1, 0);
  ASSERT_FALSE(err);
  ASSERT_FALSE(lfs->Sync());
  EXPECT_FALSE(lfs->IsCached("old"));
  EXPECT_TRUE(lfs->IsCached("young"));
  EXPECT_EQ(ReadFile(d / "old"), "x");
  ASSERT_FALSE(lfs->Close());
  EXPECT_EQ(lfs->CachedCount(), 0u);
}

// A lifetime past what the clock's nanoseconds hold (about 292 years) must
// not wrap around into "already expired"; a negative one has run out at once.
TEST(LocalFSCache, OpenTTLAtTheEdgesOfTheClock) {
  struct Case {
    int64_t ttl_secs;
    bool kept;
  };
  const Case cases[] = {
      {60, true},  {9'000'000'000, true}, {10'000'000'000, true}, {std::numeric_limits<int64_t>::max(), true},
      {-1, false}, {std::numeric_limits<int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    TempDir d;
    auto lfs = NewLocalFS(d.Path(), 0660, 128, c.ttl_secs);
    ASSERT_FALSE(lfs->Create("f"));
    ASSERT_FALSE(lfs->Sync()) << c.ttl_secs;
    EXPECT_EQ(lfs->IsCached("f"), c.kept) << c.ttl_secs;
  }
}

// A file whose sync fails (/dev/null has no sync) shows how the failures of
// Close and of a full clean pass come out. It is made in the root as a
// device node of its own: a link to /dev/null would lead out of the root,
// which the file system does not follow.
TEST(LocalFSCache, SyncFailuresAreReported) {
  TempDir d;
  int sync_errno = 0;
  {
    int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && ::fsync(fd) != 0) sync_errno = errno;
    if (fd >= 0) ::close(fd);
    if (sync_errno == 0) GTEST_SKIP() << "/dev/null can be synced here";
  }
  const std::string why = std::string(": ") + std::strerror(sync_errno);
  struct stat null_st;
  if (::stat("/dev/null", &null_st) != 0 || ::mknod((d / "nosync").c_str(), S_IFCHR | 0666, null_st.st_rdev) != 0) {
    GTEST_SKIP() << "no device node can be made here: " << std::strerror(errno);
  }
  char buf[4];

  // Close syncs before it lets an entry go: the one that failed stays cached.
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  ASSERT_TRUE(lfs->ReadAt("nosync", buf, sizeof buf, 0).second.Is(errors::ErrEOF));
  Error err = lfs->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sync " + (d / "nosync") + why);
  EXPECT_TRUE(lfs->IsCached("nosync"));
  auto [n, rerr] = lfs->ReadAt("nosync", buf, sizeof buf, 0);
  EXPECT_TRUE(rerr.Is(errors::ErrEOF)) << "the kept handle is still open: " << rerr.Message();

  // Create over the limit wraps the failure of its clean pass.
  auto full = NewLocalFS(d.Path(), 0660, 0, 0);
  ASSERT_TRUE(full->ReadAt("nosync", buf, sizeof buf, 0).second.Is(errors::ErrEOF));
  err = full->Create("new");
  EXPECT_EQ(err.Message(), "too many opens and fail to clean: sync " + (d / "nosync") + why);
  EXPECT_EQ(err.Errno(), sync_errno);
  EXPECT_FALSE(stdfs::exists(d / "new"));
}

TEST(LocalFSStat, CachedHandleOrPath) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  ASSERT_FALSE(lfs->Create("up"));
  auto [w, werr] = lfs->WriteAt("up", "abc", 3, 0);
  ASSERT_FALSE(werr);
  auto [fi, err] = lfs->Stat("up");
  ASSERT_FALSE(err);
  EXPECT_EQ(fi.name, "up");
  EXPECT_EQ(fi.size, 3);
  // Moved while cached: the old name is free, the new one is the file.
  ASSERT_FALSE(lfs->Rename("up", "moved"));
  std::tie(fi, err) = lfs->Stat("up");
  EXPECT_TRUE(err.IsNotExist()) << err.Message();
  std::tie(fi, err) = lfs->Stat("moved");
  EXPECT_FALSE(err);
  EXPECT_EQ(fi.size, 3);
  // Another file under the old name is reported, not the cached one.
  WriteFile(d / "up", "other file");
  std::tie(fi, err) = lfs->Stat("up");
  EXPECT_FALSE(err);
  EXPECT_EQ(fi.size, 10);
  ASSERT_EQ(::unlink((d / "up").c_str()), 0);
  std::tie(fi, err) = lfs->Stat("gone");
  EXPECT_TRUE(err.IsNotExist());
  ASSERT_FALSE(lfs->Create("up"));
  std::tie(fi, err) = lfs->Stat("up");
  EXPECT_EQ(fi.size, 0);
  std::tie(fi, err) = lfs->Stat("");
  EXPECT_TRUE(fi.is_dir);
}

// A cached handle whose file was removed or replaced under its name is
// dropped: reads and writes reach the file the path names now.
TEST(LocalFSCache, EntryOfAReplacedFileIsDropped) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  WriteFile(d / "f", "old");
  char buf[8];
  auto [n, err] = lfs->ReadAt("f", buf, 3, 0);
  ASSERT_FALSE(err);
  ASSERT_TRUE(lfs->IsCached("f"));
  ASSERT_FALSE(lfs->Remove("f"));
  std::tie(n, err) = lfs->ReadAt("f", buf, 3, 0);
  EXPECT_TRUE(err.IsNotExist()) << err.Message();
  WriteFile(d / "f.tmp", "new!");
  stdfs::rename(d / "f.tmp", d / "f");
  std::tie(n, err) = lfs->ReadAt("f", buf, 4, 0);
  ASSERT_OK(err);
  EXPECT_EQ(std::string(buf, n), "new!");
  auto [w, werr] = lfs->WriteAt("f", "N", 1, 0);
  ASSERT_FALSE(werr);
  EXPECT_EQ(ReadFile(d / "f"), "New!");
}

// Remove and Rename drop the cache entries of what they removed or moved,
// so a later file under the same name is never shadowed by the old handle
// (stale size in Stat, old bytes in ReadAt, writes into an unlinked file).
TEST(LocalFSStat, RemoveAndRenameDropStaleEntries) {
  TempDir d;
  auto lfs = NewLocalFS(d.Path(), 0660, 128, 60);
  stdfs::create_directories(d / "files/dir");
  WriteFile(d / "files/f", "old content");
  WriteFile(d / "files/dir/a", "in a folder");
  char buf[32];
  ASSERT_EQ(lfs->ReadAt("files/f", buf, 3, 0).first, 3u);
  ASSERT_EQ(lfs->ReadAt("files/dir/a", buf, 3, 0).first, 3u);
  ASSERT_TRUE(lfs->IsCached("files/f"));

  // Removed, then made anew: Stat and ReadAt see the new file.
  ASSERT_FALSE(lfs->Remove("files/f"));
  EXPECT_FALSE(lfs->IsCached("files/f"));
  auto [fi, err] = lfs->Stat("files/f");
  EXPECT_TRUE(err.IsNotExist()) << err.Message();
  WriteFile(d / "files/f", "new");
  std::tie(fi, err) = lfs->Stat("files/f");
  ASSERT_FALSE(err);
  EXPECT_EQ(fi.size, 3);
  auto [n, rerr] = lfs->ReadAt("files/f", buf, sizeof buf, 0);
  EXPECT_TRUE(rerr.Is(errors::ErrEOF));
  EXPECT_EQ(std::string(buf, n), "new");

  // A folder moved or removed takes the entries below it along.
  ASSERT_FALSE(lfs->Rename("files/dir", "files/dir2"));
  EXPECT_FALSE(lfs->IsCached("files/dir/a"));
  std::tie(fi, err) = lfs->Stat("files/dir/a");
  EXPECT_TRUE(err.IsNotExist()) << err.Message();
  ASSERT_EQ(lfs->ReadAt("files/dir2/a", buf, 3, 0).first, 3u);
  ASSERT_FALSE(lfs->Remove("files"));
  EXPECT_FALSE(lfs->IsCached("files/dir2/a"));
  EXPECT_FALSE(lfs->IsCached("files/f"));
  // A name that merely shares a prefix keeps its entry.
  ASSERT_FALSE(lfs->Create("up"));
  ASSERT_FALSE(lfs->Create("up2"));
  ASSERT_FALSE(lfs->Rename("up", "moved"));
  EXPECT_TRUE(lfs->IsCached("up2"));
  EXPECT_FALSE(lfs->IsCached("up"));

  // A write through a removed file's old name fails instead of vanishing.
  ASSERT_FALSE(lfs->Remove("up2"));
  auto [w, werr] = lfs->WriteAt("up2", "x", 1, 0);
  EXPECT_TRUE(werr.IsNotExist()) << werr.Message();
}
