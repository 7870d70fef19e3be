// LocalFS holds its top folders open: a swap of the root or of a top
// folder by the operator is followed once the held folder is checked again
// (after TopFolders::kRecheck, or at once when a lookup finds nothing), and
// the folder followed confines the links below it like any top folder.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "src/base/open_beneath.h"
#include "src/fs/local/fs.h"
#include "src/fs/local/top_folders.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using base::beneath_internal::Resolver;
using errors::Error;
using fs::local::ErrLinkOutside;
using fs::local::LocalFS;
using fs::local::TopFolders;
using testsupport::TempDir;
using testsupport::WriteFile;

// The whole file at `path` through a reader, or the error of the open.
std::pair<std::string, Error> readAll(LocalFS& lfs, const std::string& path) {
  auto [r, err] = lfs.GetFileReader(path);
  if (err) return {"", err};
  std::string out;
  char buf[64];
  for (;;) {
    auto [n, rerr] = r->Read(buf, sizeof buf);
    out.append(buf, n);
    if (rerr) break;
  }
  return {out, Error()};
}

// Points the link `at` to `target` in one step, as an operator's
// `ln -sfn` by way of a rename does.
void repoint(const std::string& target, const std::string& at) {
  const std::string tmp = at + ".new";
  stdfs::create_symlink(target, tmp);
  ASSERT_EQ(std::rename(tmp.c_str(), at.c_str()), 0);
}

// Two trees "store_a" and "store_b" beside each other, each with links
// that lead out of it (to the other tree, and outside the root), "files"
// a link to one of them, and the root itself reached through a link.
class LocalFSTops : public ::testing::TestWithParam<Resolver> {
 protected:
  void SetUp() override {
    if (GetParam() == Resolver::kOpenat2 && !base::beneath_internal::HaveOpenat2()) {
      GTEST_SKIP() << "this kernel has no openat2";
    }
    before_ = base::beneath_internal::SetForTests(GetParam());
    swapped_ = true;
    out_ = d_ / "outside";
    WriteFile(out_ + "/secret", "secret");
    for (const std::string r : {"root1", "root2"}) {
      for (const std::string s : {"a", "b"}) {
        const std::string dir = d_ / (r + "/store_" + s);
        WriteFile(dir + "/f", r + s);
        WriteFile(dir + "/only_" + s, "only " + r + s);
        stdfs::create_symlink(out_ + "/secret", dir + "/lout");
        stdfs::create_symlink("../store_" + std::string(s == "a" ? "b" : "a") + "/f", dir + "/lsib");
      }
      stdfs::create_symlink("store_a", d_ / (r + "/files"));
    }
    root_ = d_ / "root";
    stdfs::create_symlink(d_ / "root1", root_);
    lfs_ = fs::local::NewLocalFS(root_, 0660, 128, 60);
  }
  void TearDown() override {
    if (swapped_) base::beneath_internal::SetForTests(before_);
  }
  // What a client of the handlers would meet at `path` now: the content,
  // or "refused" for a link that leads out of the top folder, "missing".
  std::string at(const std::string& path) {
    auto [data, err] = readAll(*lfs_, path);
    auto [info, serr] = lfs_->Stat(path);
    if (err.Is(ErrLinkOutside) && serr.Is(ErrLinkOutside)) return "refused";
    if (err.IsNotExist() && serr.IsNotExist()) return "missing";
    if (err || serr) return "error: " + err.Message() + " / " + serr.Message();
    if (info.size != int64_t(data.size())) return "stat and reader disagree: " + data;
    return data;
  }
  void passInterval() { lfs_->AdvanceTopFoldersClock(TopFolders::kRecheck); }

  TempDir d_;
  std::string root_, out_;
  std::shared_ptr<LocalFS> lfs_;
  Resolver before_ = Resolver::kWalk;
  bool swapped_ = false;
};

TEST_P(LocalFSTops, SwapsOfTheOperatorAreFollowedAndStillConfine) {
  ASSERT_EQ(at("files/f"), "root1a");
  // What the folder followed holds, and that its links still lead nowhere
  // outside it (not to the tree it replaced, not outside the root).
  auto expectServes = [&](const std::string& content, const std::string& only, const std::string& gone) {
    // A name only the new folder holds first: finding nothing in the
    // folder held looks at the name at once.
    EXPECT_EQ(at("files/" + only), "only " + content);
    EXPECT_EQ(at("files/f"), content);
    EXPECT_EQ(at("files/" + gone), "missing");
    EXPECT_EQ(at("files/lout"), "refused");
    EXPECT_EQ(at("files/lsib"), "refused");
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool wait;  // whether only the interval brings the change in
    const char *content, *only, *gone;
  } steps[] = {
      {"the top folder's link pointed at the other tree", [&] { repoint("store_b", d_ / "root1/files"); }, true,
       "root1b", "only_b", "only_a"},
      {"and back; a name only the new tree has is looked for there at once",
       [&] { repoint("store_a", d_ / "root1/files"); }, false, "root1a", "only_a", "only_b"},
      {"the root's link pointed at another root", [&] { repoint(d_ / "root2", root_); }, true, "root2a", "only_a",
       "only_b"},
      {"the folder the link names moved away, another put in its place",
       [&] {
         stdfs::rename(d_ / "root2/store_a", d_ / "root2/store_a.old");
         stdfs::rename(d_ / "root2/store_b", d_ / "root2/store_a");
       },
       true, "root2b", "only_b", "only_a"},
      {"the top folder's link pointed outside the root (the operator's own choice)",
       [&] {
         stdfs::copy(d_ / "root1/store_b", out_ + "/disk", stdfs::copy_options::recursive |
                                                               stdfs::copy_options::copy_symlinks);
         repoint(out_ + "/disk", root_ + "/files");
       },
       true, "root1b", "only_b", "only_a"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    if (s.wait) {
      // Until the held folder is checked again it may still serve; after
      // the interval the name is looked at and the new folder serves.
      (void)at("files/f");
      passInterval();
    }
    expectServes(s.content, s.only, s.gone);
  }
  EXPECT_EQ(testsupport::ReadFile(out_ + "/secret"), "secret");
}

// LocalFS's own changes to the root's entries take effect at once: no
// lookup is answered from a top folder it moved or removed.
TEST_P(LocalFSTops, OwnChangesToTopFoldersNeedNoInterval) {
  const std::string real = d_ / "root1/store_a";
  ASSERT_EQ(at("files/f"), "root1a");
  ASSERT_FALSE(lfs_->Rename("files", "kept"));  // the link itself moves
  EXPECT_EQ(at("files/f"), "missing");
  EXPECT_EQ(at("kept/f"), "root1a");
  ASSERT_FALSE(lfs_->MkdirAll("files"));
  EXPECT_EQ(at("files/f"), "missing");
  ASSERT_FALSE(lfs_->Create("files/f"));
  ASSERT_EQ(lfs_->WriteAt("files/f", "new", 3, 0).first, 3u);
  EXPECT_EQ(at("files/f"), "new");
  EXPECT_EQ(testsupport::ReadFile(d_ / "root1/files/f"), "new");
  ASSERT_FALSE(lfs_->Remove("files"));
  EXPECT_EQ(at("files/f"), "missing");
  ASSERT_FALSE(lfs_->Rename("kept", "files"));
  EXPECT_EQ(at("files/f"), "root1a");
  EXPECT_EQ(testsupport::ReadFile(real + "/f"), "root1a");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, LocalFSTops, ::testing::Values(Resolver::kOpenat2, Resolver::kWalk),
                         [](const auto& info) { return info.param == Resolver::kOpenat2 ? "Openat2" : "Walk"; });

}  // namespace
