// Reproducible pseudo-random bytes: the contents of test files and uploads
// that no sniffing or compression takes for text. Header only.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace testsupport {

// n bytes from a 64-bit Mersenne twister seeded with `seed`.
inline std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(g());
  return s;
}

}  // namespace testsupport
