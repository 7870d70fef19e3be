// The decoding kernels behind StdDecode and StdDecodeTo, for tests and
// benchmarks that compare them. Every kernel gives the same bytes and the
// same errors; they differ only in speed.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace base64::kernels {

enum class Kernel { Scalar, SSSE3, AVX2 };

// The kernels this processor runs, scalar first, the one in use last.
std::vector<Kernel> Supported();
const char* Name(Kernel k);

// StdDecodeTo with the given kernel (which must be supported).
std::pair<size_t, errors::Error> StdDecodeToWith(Kernel k, std::string_view src, std::span<char> dst);

}  // namespace base64::kernels
