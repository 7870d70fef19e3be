// Path cleaning, as URL paths, the local file system and the database
// location use it.
#include "src/base/clean_path.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(CleanPath, ResolvesDotsAndSlashes) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},           {"abc", "abc"},
      {"a/b/../c", "a/c"}, {"a/../b", "b"},     {"./a/../b", "b"},    {"a/..", "."},
      {"a/b/../..", "."},  {"a//b/", "a/b"},    {"//a//b/", "/a/b"},  {"a/./b/.", "a/b"},
      {"/a/./b/.", "/a/b"},
      // Never above the root; an unrooted path keeps its leading "..".
      {"/../x", "/x"},     {"/../../x", "/x"},  {"/a/b/../../..", "/"}, {"/a/b/c/../../..", "/"},
      {"../a", "../a"},    {"../../x", "../../x"}, {"a/../..", ".."},  {"../a/../..", "../.."},
      // Names that only look like dots.
      {"...", "..."},      {"/a/.b/..c", "/a/.b/..c"}, {"a/.../..", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::CleanPath(c.in), c.want) << c.in;
}

// The same result as the plain method: split at "/", drop "" and ".", let
// ".." take back the segment before it (or stay, at the front of an
// unrooted path), join again.
std::string ReferenceClean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t dotdots = 0;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string seg(p.substr(i, j - i));
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg != "..") {
      parts.push_back(seg);
    } else if (parts.size() > dotdots) {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(seg);
      ++dotdots;
    }
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) out += (k > 0 ? "/" : "") + parts[k];
  return out.empty() ? "." : out;
}

TEST(CleanPath, AgreesWithSplittingOnEveryShortPath) {
  const char letters[] = {'a', '.', '/'};
  std::string p;
  // Every path of up to 9 of these bytes.
  std::vector<int> digits;
  for (size_t len = 0; len <= 9; ++len) {
    digits.assign(len, 0);
    for (;;) {
      p.clear();
      for (int d : digits) p.push_back(letters[d]);
      ASSERT_EQ(base::CleanPath(p), ReferenceClean(p)) << p;
      size_t k = 0;
      while (k < len && ++digits[k] == 3) digits[k++] = 0;
      if (k == len) break;
    }
  }
}

TEST(JoinPath, CleansTheJoinLeavingOutEmptyParts) {
  struct {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"", "a/../b", "b"},
      {"a/./", "", "a"},
      {"/srv/root/", "x", "/srv/root/x"},
      {"/srv/root", "/x/../y", "/srv/root/y"},
      {"/srv/root", "../x", "/srv/x"},
      {"/srv/root", "../../../x", "/x"},
      {"a", "..", "."},
      {"/", "/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::JoinPath(c.a, c.b), c.want) << c.a << " + " << c.b;
}

}  // namespace
