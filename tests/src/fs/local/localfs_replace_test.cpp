// LocalFS::Replace (the rename that takes the place of a file in one step)
// and DiskSpace.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/fs/local/fs.h"
#include "tests/support/error_assert.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using fs::local::NewLocalFS;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(LocalFSReplace, TakesThePlaceOfAFileAndDropsTheCachedHandles) {
  TempDir dir;
  auto lfs = NewLocalFS(dir.Path(), 0660, 128, 60);
  ASSERT_OK(lfs->MkdirAll("files/a"));
  ASSERT_OK(lfs->Create("files/a/old"));
  ASSERT_OK(lfs->WriteAt("files/a/old", "old content", 11, 0).second);
  ASSERT_OK(lfs->Create("files/a/.tmp"));
  ASSERT_OK(lfs->WriteAt("files/a/.tmp", "new", 3, 0).second);
  ASSERT_OK(lfs->Replace("files/a/.tmp", "files/a/old"));
  EXPECT_EQ(ReadFile(dir.Path() + "/files/a/old"), "new");
  EXPECT_FALSE(std::filesystem::exists(dir.Path() + "/files/a/.tmp"));
  // The handle cached for the old file must not serve the new one.
  char buf[16] = {};
  auto [n, err] = lfs->ReadAt("files/a/old", buf, 3, 0);
  ASSERT_OK(err);
  EXPECT_EQ(std::string(buf, n), "new");
  EXPECT_FALSE(lfs->IsCached(lfs->translate("files/a/.tmp")));
}

TEST(LocalFSReplace, RefusesAFolderMissingSourcesAndLinksOut) {
  TempDir dir;
  auto lfs = NewLocalFS(dir.Path(), 0660, 128, 60);
  ASSERT_OK(lfs->MkdirAll("files/d"));
  ASSERT_OK(lfs->Create("files/f"));
  EXPECT_EQ(lfs->Replace("files/f", "files/d").Errno(), EISDIR);
  EXPECT_TRUE(lfs->Replace("files/none", "files/g").IsNotExist());
  WriteFile(dir.Path() + "/uploadings/x", "upload");
  std::filesystem::create_directory_symlink(dir.Path() + "/uploadings", dir.Path() + "/files/up");
  EXPECT_TRUE(lfs->Replace("files/f", "files/up/x").Is(fs::local::ErrLinkOutside));
  EXPECT_EQ(ReadFile(dir.Path() + "/uploadings/x"), "upload");
}

TEST(LocalFSDiskSpace, ReportsTheFileSystemOfThePath) {
  TempDir dir;
  auto lfs = NewLocalFS(dir.Path(), 0660, 128, 60);
  ASSERT_OK(lfs->MkdirAll("files"));
  auto [sp, err] = lfs->DiskSpace("files");
  ASSERT_OK(err);
  const auto st = std::filesystem::space(dir.Path());
  EXPECT_GT(sp.used, 0u);
  // Other writers change the figure between the two reads; a tenth of the
  // disk is far more than they write meanwhile.
  EXPECT_NEAR(static_cast<double>(sp.available), static_cast<double>(st.available),
              static_cast<double>(st.capacity) / 10);
  EXPECT_TRUE(lfs->DiskSpace("files/none").second.IsNotExist());
}

}  // namespace
