// LocalFS and symbolic links: every operation resolves a path inside its
// top folder, with the kernel's openat2 and with the element-by-element
// walk that stands in for it where the kernel lacks it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/open_beneath.h"
#include "src/fs/local/fs.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using base::beneath_internal::Resolver;
using errors::Error;
using fs::local::ErrLinkOutside;
using fs::local::NewLocalFS;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;


// Every entry below `dir`, with a file's content or a link's target.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string rel = stdfs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + stdfs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = ReadFile(e.path().string());
    }
  }
  return out;
}

// A storage root with two top folders and a file beside them, a tree
// outside it, and links in "top" that lead out of it or stay inside.
class LocalFSLinks : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolver::kOpenat2 && !base::beneath_internal::HaveOpenat2()) {
      GTEST_SKIP() << "this kernel has no openat2";
    }
    before_ = base::beneath_internal::SetForTests(GetParam());
    ASSERT_EQ(base::beneath_internal::Current(), GetParam());
    root_ = d_ / "root";
    out_ = d_ / "outside";
    WriteFile(out_ + "/secret", "secret");
    WriteFile(out_ + "/dir/victim", "victim");
    WriteFile(root_ + "/db", "database");
    WriteFile(root_ + "/other/x", "other");
    WriteFile(root_ + "/top/real", "real");
    WriteFile(root_ + "/top/sub/in", "in");
    const std::string t = root_ + "/top/";
    link(out_ + "/secret", t + "lfile");
    link("../../outside/secret", t + "lrel");
    link(out_ + "/dir", t + "ldir");
    link("../../outside/dir", t + "ldir_rel");
    link("../db", t + "ldb");
    link("../other", t + "lother");
    link("sub/../../top/real", t + "updown");  // ends inside, but climbs out on the way
    link("/proc/self/root" + out_ + "/secret", t + "lproc");
    link("sub/../real", t + "inner");
    link("sub", t + "innerdir");
    link("innerdir/../innerdir/in", t + "inner2");
    link("loop", t + "loop");
    link("top", root_ + "/toptop");  // a top folder that is a link: the operator's
    lfs_ = NewLocalFS(root_, 0660, 128, 60);
  }
  void TearDown() override {
    if (lfs_) base::beneath_internal::SetForTests(before_);
  }
  static void link(const std::string& target, const std::string& at) { stdfs::create_symlink(target, at); }

  TempDir d_;
  std::string root_, out_;
  std::shared_ptr<fs::local::LocalFS> lfs_;
  Resolver before_ = Resolver::kWalk;
};

// Paths through a link that leads out of the top folder: every operation
// fails with ErrLinkOutside, and nothing outside the top folder changes.
TEST_P(LocalFSLinks, LinksThatLeadOutAreRefusedByEveryOperation) {
  const char* through[] = {"top/lfile", "top/lrel", "top/ldir/victim", "top/ldir_rel/victim", "top/ldb",
                           "top/lother/x", "top/updown", "top/lproc", "toptop/lfile", "toptop/ldb"};
  const char* folders[] = {"top/ldir", "top/ldir_rel", "top/lother", "toptop/ldir"};
  char buf[16];
  for (const char* p : through) {
    SCOPED_TRACE(p);
    const auto outside = snapshot(out_);
    const std::string db = ReadFile(root_ + "/db");
    const std::string x = ReadFile(root_ + "/other/x");
    struct Case {
      const char* op;
      Error err;
    } cases[] = {
        {"Stat", lfs_->Stat(p).second},
        {"GetFileReader", lfs_->GetFileReader(p).second},
        {"ReadAt", lfs_->ReadAt(p, buf, sizeof buf, 0).second},
        {"WriteAt", lfs_->WriteAt(p, "planted", 7, 0).second},
        {"Rename from", lfs_->Rename(p, "top/moved")},
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(c.err.Is(ErrLinkOutside)) << c.op << ": " << c.err.Message();
    }
    EXPECT_EQ(lfs_->Stat(p).second.Message(),
              "stat " + lfs_->translate(p) + ": symbolic link leads outside its top folder");
    EXPECT_EQ(snapshot(out_), outside);
    EXPECT_EQ(ReadFile(root_ + "/db"), db);
    EXPECT_EQ(ReadFile(root_ + "/other/x"), x);
    EXPECT_FALSE(stdfs::exists(root_ + "/top/moved"));
  }
  for (const char* dir : folders) {
    SCOPED_TRACE(dir);
    const auto outside = snapshot(out_);
    const auto other = snapshot(root_ + "/other");
    const std::string in = std::string(dir) + "/victim";
    struct Case {
      const char* op;
      Error err;
    } cases[] = {
        {"ListDir", lfs_->ListDir(dir).second},
        {"MkdirAll", lfs_->MkdirAll(std::string(dir) + "/made/deeper")},
        {"Create", lfs_->Create(std::string(dir) + "/created")},
        {"Remove below", lfs_->Remove(in)},
        {"Remove x below", lfs_->Remove(std::string(dir) + "/x")},
        {"Rename into", lfs_->Rename("top/real", std::string(dir) + "/planted")},
        {"Rename out", lfs_->Rename(in, "top/got")},
    };
    for (const auto& c : cases) {
      EXPECT_TRUE(c.err.Is(ErrLinkOutside)) << c.op << ": " << c.err.Message();
    }
    EXPECT_EQ(snapshot(out_), outside);
    EXPECT_EQ(snapshot(root_ + "/other"), other);
    EXPECT_EQ(ReadFile(root_ + "/top/real"), "real");
    EXPECT_FALSE(stdfs::exists(root_ + "/top/got"));
  }
  EXPECT_EQ(lfs_->CachedCount(), 0u) << "nothing outside was opened into the cache";
}

// Links that stay inside their top folder work for every operation, and
// the operations on an entry itself take a link as it is.
TEST_P(LocalFSLinks, LinksInsideWorkAndEntriesAreTakenAsTheyAre) {
  auto [info, err] = lfs_->Stat("top/inner");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(info.size, 4);
  EXPECT_EQ(info.name, "inner");
  auto [r, rerr] = lfs_->GetFileReader("top/inner2");
  ASSERT_FALSE(rerr) << rerr.Message();
  char buf[8];
  auto [n, e] = r->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "in");
  auto [list, lerr] = lfs_->ListDir("top/innerdir");
  ASSERT_FALSE(lerr) << lerr.Message();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "in");

  ASSERT_FALSE(lfs_->MkdirAll("top/innerdir/a/b"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/top/sub/a/b"));
  ASSERT_FALSE(lfs_->Create("top/innerdir/a/f"));
  ASSERT_EQ(lfs_->WriteAt("top/innerdir/a/f", "data", 4, 0).first, 4u);
  EXPECT_EQ(ReadFile(root_ + "/top/sub/a/f"), "data");
  ASSERT_FALSE(lfs_->Rename("top/innerdir/a/f", "top/f"));
  EXPECT_EQ(ReadFile(root_ + "/top/f"), "data");

  // A top folder that is itself a link is the operator's, as the root is
  // (the files kept on another disk): it is followed, and confines what
  // lies below it like any top folder.
  auto [viaTop, vterr] = lfs_->GetFileReader("toptop/real");
  ASSERT_FALSE(vterr) << vterr.Message();
  std::tie(n, e) = viaTop->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "real");
  auto [topList, tlerr] = lfs_->ListDir("toptop");
  ASSERT_FALSE(tlerr) << tlerr.Message();
  EXPECT_FALSE(topList.empty());
  ASSERT_FALSE(lfs_->MkdirAll("toptop/made"));
  EXPECT_TRUE(stdfs::is_directory(root_ + "/top/made"));

  // The loop is the system's own error, not a refusal.
  Error loop = lfs_->Stat("top/loop").second;
  EXPECT_EQ(loop.Errno(), ELOOP) << loop.Message();
  EXPECT_FALSE(loop.Is(ErrLinkOutside));

  // A listing describes links without following them.
  auto [top, terr] = lfs_->ListDir("top");
  ASSERT_FALSE(terr) << terr.Message();
  for (const auto& fi : top) {
    if (!S_ISLNK(fi.mode)) continue;
    SCOPED_TRACE(fi.name);
    EXPECT_FALSE(fi.is_dir);
    EXPECT_EQ(fi.size, int64_t(stdfs::read_symlink(root_ + "/top/" + fi.name).string().size()));
  }

  // Create refuses a link in its place, even one that leads nowhere yet.
  link("../../outside/new", root_ + "/top/dangling");
  EXPECT_EQ(lfs_->Create("top/dangling").Errno(), EEXIST);
  EXPECT_FALSE(stdfs::exists(out_ + "/new"));
  // MkdirAll neither: the name is taken.
  EXPECT_TRUE(lfs_->MkdirAll("top/dangling"));
  EXPECT_FALSE(stdfs::exists(out_ + "/new"));

  // Rename moves a link itself, Remove removes it: never what it names.
  ASSERT_FALSE(lfs_->Rename("top/innerdir", "top/renamed"));
  EXPECT_TRUE(stdfs::is_symlink(root_ + "/top/renamed"));
  const auto outside = snapshot(out_);
  for (const char* p : {"top/lfile", "top/ldir", "top/ldir_rel", "top/ldb", "top/lother", "top/renamed", "toptop"}) {
    SCOPED_TRACE(p);
    ASSERT_FALSE(lfs_->Remove(p));
    EXPECT_FALSE(stdfs::is_symlink(lfs_->translate(p)));
  }
  EXPECT_EQ(snapshot(out_), outside);
  EXPECT_EQ(ReadFile(root_ + "/db"), "database");
  EXPECT_EQ(ReadFile(root_ + "/other/x"), "other");
  EXPECT_EQ(ReadFile(root_ + "/top/sub/in"), "in");
}

// A folder swapped for a link to outside while paths below it are opened:
// every open either meets the folder or fails, never the file outside.
TEST_P(LocalFSLinks, AFolderSwappedForALinkNeverLeadsOut) {
#ifndef SYS_renameat2
  GTEST_SKIP() << "no renameat2 to swap entries";
#else
  WriteFile(root_ + "/top/flip/f", "inside");
  WriteFile(out_ + "/dir/f", "outside");
  link(out_ + "/dir", root_ + "/top/alt");
  const std::string flip = root_ + "/top/flip", alt = root_ + "/top/alt";
  if (::syscall(SYS_renameat2, AT_FDCWD, flip.c_str(), AT_FDCWD, alt.c_str(), 2) != 0) {
    GTEST_SKIP() << "this file system cannot swap entries: " << std::strerror(errno);
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop.load()) {
      // RENAME_EXCHANGE: both names stay, their entries trade places.
      if (::syscall(SYS_renameat2, AT_FDCWD, flip.c_str(), AT_FDCWD, alt.c_str(), 2) != 0) break;
    }
  });
  int inside = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto [r, err] = lfs_->GetFileReader("top/flip/f");
    if (err) {
      ++refused;
      continue;
    }
    char buf[16];
    auto [n, rerr] = r->Read(buf, sizeof buf);
    ASSERT_EQ(std::string(buf, n), "inside") << "attempt " << i;
    ++inside;
  }
  stop.store(true);
  swapper.join();
  EXPECT_EQ(inside + refused, 3000);
  EXPECT_EQ(ReadFile(out_ + "/dir/f"), "outside");
#endif
}

INSTANTIATE_TEST_SUITE_P(Resolvers, LocalFSLinks, ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const auto& info) { return info.param == Resolver::kOpenat2 ? "Openat2" : "Walk"; });

}  // namespace
