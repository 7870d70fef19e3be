// The members found for a selection: names relative to the selection's
// folder, order, what is left out (links, FIFOs), and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "src/fs/local/fs.h"
#include "src/zip/collect.h"
#include "tests/support/error_assert.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::WriteFile;

class Collect : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = fs::local::NewLocalFS(dir_.Path(), 0660, 100, 60);
    WriteFile(dir_ / "files/p/b.txt", "bb");
    WriteFile(dir_ / "files/p/a/z.txt", "z");
    WriteFile(dir_ / "files/p/a/deep/x", "xxx");
    ::mkdir((dir_ / "files/p/a/empty").c_str(), 0755);
    WriteFile(dir_ / "files/p/c", "");
    WriteFile(dir_ / "secret", "outside files");
    ::symlink("b.txt", (dir_ / "files/p/link").c_str());
    ::symlink("../../../secret", (dir_ / "files/p/a/out").c_str());
    ::symlink("deep", (dir_ / "files/p/a/dirlink").c_str());
    ::mkfifo((dir_ / "files/p/a/fifo").c_str(), 0644);
  }

  std::vector<std::string> names(const std::vector<std::string>& paths) {
    auto [entries, err] = zip::CollectEntries(*fs_, paths);
    EXPECT_OK(err);
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(e.name + (e.isDir ? "" : " " + std::to_string(e.size)));
      if (!e.isDir) {
        EXPECT_EQ(testsupport::ReadFile(dir_ / e.fsPath).size(), size_t(e.size)) << e.fsPath;
      }
    }
    return out;
  }

  testsupport::TempDir dir_{"ferrydock-zip"};
  std::shared_ptr<fs::local::LocalFS> fs_;
};

TEST_F(Collect, AFolderWithItsTreeInNameOrderWithoutLinksOrFIFOs) {
  EXPECT_EQ(names({"files/p"}), (std::vector<std::string>{"p/", "p/a/", "p/a/deep/", "p/a/deep/x 3", "p/a/empty/",
                                                          "p/a/z.txt 1", "p/b.txt 2", "p/c 0"}));
}

TEST_F(Collect, ASelectionIsNamedRelativeToItsFolder) {
  // Given out of order and twice; a link among them is left out.
  EXPECT_EQ(names({"files/p/b.txt", "files/p/link", "files/p/b.txt"}),
            std::vector<std::string>{"b.txt 2"});
  EXPECT_EQ(names({"files/p/c", "files/p/a"}),
            (std::vector<std::string>{"a/", "a/deep/", "a/deep/x 3", "a/empty/", "a/z.txt 1", "c 0"}));
}

TEST_F(Collect, ATopFolderStandsForItsContents) {
  EXPECT_EQ(names({"files"}).front(), "p/");
}

TEST_F(Collect, Refusals) {
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    errors::Error want;  // empty: must be "does not exist"
  };
  std::vector<Case> cases = {
      {"nothing", {}, zip::ErrNoEntries},
      {"two folders", {"files/p/b.txt", "files/p/a/z.txt"}, zip::ErrNotOneFolder},
      {"a top folder beside others", {"files", "files/p"}, zip::ErrNotOneFolder},
      {"missing", {"files/p/nope"}, errors::Error()},
      {"missing folder", {"files/q/x"}, errors::Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [entries, err] = zip::CollectEntries(*fs_, c.paths);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << err.Message();
    } else {
      EXPECT_TRUE(err.IsNotExist()) << err.Message();
    }
  }
}

}  // namespace
