// Confinement to a link's shared folder: the lexical cleaning of a
// recipient's path, and the on-disk check of the links on its way.
#include "src/shares/confine.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace shares {
namespace {

TEST(CleanInShare, PathsAreTakenInsideTheLinkOrRefused) {
  struct Case {
    std::string in;
    std::string want;  // "!" for refused
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"a/b.txt", "a/b.txt"},
      {"/a//b/./c", "a/b/c"},
      {"a/", "a"},
      {"..", "!"},
      {"a/../b", "!"},
      {"../../etc/passwd", "!"},
      {"a\\..\\b", "!"},
      {std::string("a\0b", 3), "!"},
      {"a\nb", "!"},
      {"...", "..."},
      {"..a", "..a"},
      {"%2e%2e", "%2e%2e"},  // decoded once already: a name
  };
  for (const Case& c : cases) {
    auto [got, err] = CleanInShare(c.in);
    if (c.want == "!") {
      EXPECT_TRUE(err.Is(ErrBadPath)) << c.in;
    } else {
      EXPECT_FALSE(err) << c.in;
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

TEST(CheckBeneath, LinksOnTheWayMustStayInsideTheSharedFolder) {
  testsupport::TempDir dir("ferrydock-confine");
  namespace fs = std::filesystem;
  const fs::path shared = fs::path(dir.Path()) / "shared";
  fs::create_directories(shared / "in" / "deep");
  fs::create_directories(fs::path(dir.Path()) / "outside");
  fs::create_symlink("../outside", shared / "up");
  fs::create_symlink(fs::path(dir.Path()) / "outside", shared / "abs");
  fs::create_symlink("in/deep", shared / "short");
  fs::create_symlink("loop", shared / "loop");
  struct Case {
    const char* rel;
    bool outside;
  } cases[] = {
      {"in/deep/file", false},          // the file need not exist
      {"short/new/file", false},        // a link inside stays inside
      {"missing/more/file", false},     // nothing there yet: an upload makes it
      {"up", true},
      {"up/new/file", true},            // out even where nothing follows yet
      {"abs/x", true},
      {"in/../up/x", true},             // (never reached: CleanInShare refuses it)
      {"loop/x", true},
  };
  for (const Case& c : cases) {
    Error err = CheckBeneath(shared.string(), c.rel);
    EXPECT_EQ(err.Is(ErrOutside), c.outside) << c.rel << ": " << err.Message();
  }
  EXPECT_TRUE(CheckBeneath((fs::path(dir.Path()) / "none").string(), "x").IsNotExist());
}

}  // namespace
}  // namespace shares
