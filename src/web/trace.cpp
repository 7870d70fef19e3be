/*
 * Turns the stack that the throw hook last saved for the calling thread into text. Reading uses
 * the record up: depth goes back to 0, so a second call without a new throw shows the current
 * stack instead.
 */
#include "src/web/trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>

namespace web {
namespace trace_internal {
extern thread_local void* frames[64];
extern thread_local int depth;
}  // namespace trace_internal

namespace {

// "binary(mangled+0x1f) [0x...]" with the name demangled.
std::string Demangle(const char* line) {
  std::string s(line);
  size_t open = s.find('('), plus = s.find('+', open == std::string::npos ? 0 : open);
  // "app(_Z3foov+0x1f)" becomes "app(foo()+0x1f)"; a line without a symbol, such as "app(+0x1f)",
  // stays as it is.
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return s;
  std::string out = s.substr(0, open + 1) + d + s.substr(plus);
  std::free(d);
  return out;
}

}  // namespace

std::string LastThrowTrace() {
  void* local[64];
  void** frames = trace_internal::frames;
  int n = trace_internal::depth;
  if (n <= 0) {
    frames = local;
    n = backtrace(local, 64);
  }
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is the recording hook itself.
  for (int i = 1; i < n; ++i) {
    out.append("\t");
    out.append(syms != nullptr ? Demangle(syms[i]) : "?");
    out.push_back('\n');
  }
  // The strings lie in the same block as the array, so one free releases them all.
  std::free(syms);
  trace_internal::depth = 0;
  return out;
}

}  // namespace web
