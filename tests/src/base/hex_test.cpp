#include "src/base/hex.h"

#include <gtest/gtest.h>

namespace {

// The digits of both cases, and the bytes just outside each digit range.
TEST(HexDigitValue, DigitsOfBothCasesAndTheirNeighbours) {
  const struct {
    char c;
    int want;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},  {'G', -1},
      {'\0', -1}, {' ', -1},  {'x', -1},  {static_cast<char>(0x80), -1},
      {static_cast<char>(0xB0), -1},  // '0' with the high bit set
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(base::HexDigitValue(tc.c), tc.want) << "byte " << static_cast<int>(static_cast<unsigned char>(tc.c));
  }
}

}  // namespace
