#include "src/base/equal_fold.h"

#include <gtest/gtest.h>

namespace {

TEST(EqualFoldASCII, FoldsLettersOnly) {
  struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"CONNECTION", "connection", true},
      {"aZ09-_", "Az09-_", true},
      {"close", "closed", false},
      {"ab", "ac", false},
      // Bytes that differ from each other by 0x20 but are no letters.
      {"@", "`", false},
      {"[", "{", false},
      {"]", "}", false},
      {"^", "~", false},
      {"\x0d", "-", false},
      // Past ASCII nothing folds: U+00C3 and U+00E3 stay apart.
      {"\xc3", "\xe3", false},
      {"caf\xc3\xa9", "CAF\xc3\xa9", true},
      {"caf\xc3\xa9", "CAF\xc3\x89", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::EqualFoldASCII(c.a, c.b), c.want) << c.a << " ~ " << c.b;
    EXPECT_EQ(base::EqualFoldASCII(c.b, c.a), c.want) << c.b << " ~ " << c.a;
  }
  // A NUL is a byte like any other, not the end.
  EXPECT_FALSE(base::EqualFoldASCII(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  EXPECT_TRUE(base::EqualFoldASCII(std::string_view("a\0B", 3), std::string_view("A\0b", 3)));
}

}  // namespace
