// base::OpenBeneath: the walk answers every case as openat2 with
// RESOLVE_BENEATH does, and both keep every open below the folder.
#include "src/base/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using base::beneath_internal::Resolver;

struct Outcome {
  int err = 0;         // errno of a failure, 0 for success
  std::string target;  // what was opened: the path below the folder, "" for the folder itself
};

class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = d_.Path();
    dir_ = base_ + "/dir";
    stdfs::create_directories(dir_ + "/a/b");
    stdfs::create_directories(base_ + "/out");
    std::ofstream(dir_ + "/f") << "f";
    std::ofstream(dir_ + "/a/g") << "g";
    std::ofstream(base_ + "/out/s") << "s";
    link("f", "lf");
    link("a/../f", "lup");
    link("../out/s", "lout");
    link(base_ + "/out/s", "labs");
    link("a/b/../../a", "la");
    link("..", "a/b/parent");          // dir/a
    link("../..", "a/b/grand");        // dir itself
    link("../../..", "a/b/above");     // out of dir
    link("missing", "dangling");
    link("loop", "loop");
    for (int i = 0; i < 41; ++i) link("c" + std::to_string(i + 1), "c" + std::to_string(i));
    std::ofstream(dir_ + "/c41") << "end";
    fd_ = ::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  void link(const std::string& target, const std::string& at) { stdfs::create_symlink(target, dir_ + "/" + at); }

  // Opens with the resolver given and names what it opened.
  Outcome open(Resolver r, const std::string& rel, int flags, mode_t mode = 0600) {
    const Resolver before = base::beneath_internal::SetForTests(r);
    base::UniqueFd fd = base::OpenBeneath(fd_, rel, flags, mode);
    const int e = errno;
    base::beneath_internal::SetForTests(before);
    if (!fd) return Outcome{e, ""};
    char buf[4096];
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.Get());
    ssize_t n = ::readlink(proc.c_str(), buf, sizeof buf);
    if (n < 0) return Outcome{0, "?"};
    std::string p(buf, size_t(n));
    if (p == dir_) return Outcome{0, ""};
    if (p.rfind(dir_ + "/", 0) == 0) return Outcome{0, p.substr(dir_.size() + 1)};
    return Outcome{0, "OUTSIDE " + p};
  }

  testsupport::TempDir d_;
  std::string base_, dir_;
  int fd_ = -1;
};

TEST_F(OpenBeneathTest, WalkAgreesWithOpenat2AndNeverLeavesTheFolder) {
  const struct Case {
    std::string rel;
    int flags;
    Outcome want;
  } cases[] = {
      {"", O_PATH, {0, ""}},
      {".", O_RDONLY | O_DIRECTORY, {0, ""}},
      {"f", O_RDONLY, {0, "f"}},
      {"a/g", O_RDONLY, {0, "a/g"}},
      {"lf", O_RDONLY, {0, "f"}},
      {"lup", O_RDONLY, {0, "f"}},
      {"la/g", O_RDONLY, {0, "a/g"}},
      {"a/b/parent/g", O_RDONLY, {0, "a/g"}},
      {"a/b/grand", O_PATH, {0, ""}},
      {"a/b/grand/f", O_PATH, {0, "f"}},
      {"lout", O_RDONLY, {EXDEV, ""}},
      {"labs", O_RDONLY, {EXDEV, ""}},
      {"labs", O_PATH, {EXDEV, ""}},
      {"a/b/above", O_PATH, {EXDEV, ""}},
      {"a/b/above/out/s", O_RDONLY, {EXDEV, ""}},
      {"dangling", O_RDONLY, {ENOENT, ""}},
      {"loop", O_RDONLY, {ELOOP, ""}},
      {"c0", O_RDONLY, {ELOOP, ""}},  // 41 links
      {"c1", O_RDONLY, {0, "c41"}},   // 40 links
      {"f/x", O_RDONLY, {ENOTDIR, ""}},
      {"nothing", O_RDONLY, {ENOENT, ""}},
      {"a", O_RDONLY | O_DIRECTORY, {0, "a"}},
      {"f", O_RDONLY | O_DIRECTORY, {ENOTDIR, ""}},
      // The last place not followed: O_NOFOLLOW, and O_CREAT with O_EXCL.
      {"lf", O_RDONLY | O_NOFOLLOW, {ELOOP, ""}},
      {"lf", O_PATH | O_NOFOLLOW, {0, "lf"}},
      {"lout", O_WRONLY | O_CREAT | O_EXCL, {EEXIST, ""}},
      {"la/new", O_WRONLY | O_CREAT | O_EXCL, {0, "a/new"}},
      {"lout/new", O_WRONLY | O_CREAT | O_EXCL, {EXDEV, ""}},
      {"labs/../new", O_WRONLY | O_CREAT, {EXDEV, ""}},
  };
  for (Resolver r : {Resolver::kOpenat2, Resolver::kWalk}) {
    if (r == Resolver::kOpenat2 && !base::beneath_internal::HaveOpenat2()) continue;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r == Resolver::kWalk ? "walk " : "openat2 ") + c.rel);
      // Each creating case starts without its file.
      stdfs::remove(dir_ + "/a/new");
      Outcome got = open(r, c.rel, c.flags);
      EXPECT_EQ(got.err, c.want.err) << std::strerror(got.err);
      EXPECT_EQ(got.target, c.want.target);
    }
  }
  EXPECT_FALSE(stdfs::exists(base_ + "/new"));
  EXPECT_FALSE(stdfs::exists(base_ + "/out/new"));
}

// O_CREAT without O_EXCL follows a link in the last place that stays inside
// and creates its target there; one that leads out makes nothing.
TEST_F(OpenBeneathTest, CreateFollowsOnlyInsideLinks) {
  link("a/made", "tomake");
  link("../out/made", "tooutside");
  for (Resolver r : {Resolver::kOpenat2, Resolver::kWalk}) {
    if (r == Resolver::kOpenat2 && !base::beneath_internal::HaveOpenat2()) continue;
    SCOPED_TRACE(r == Resolver::kWalk ? "walk" : "openat2");
    stdfs::remove(dir_ + "/a/made");
    Outcome in = open(r, "tomake", O_WRONLY | O_CREAT);
    EXPECT_EQ(in.err, 0) << std::strerror(in.err);
    EXPECT_EQ(in.target, "a/made");
    Outcome out = open(r, "tooutside", O_WRONLY | O_CREAT);
    EXPECT_EQ(out.err, EXDEV);
    EXPECT_FALSE(stdfs::exists(base_ + "/out/made"));
  }
}

}  // namespace
