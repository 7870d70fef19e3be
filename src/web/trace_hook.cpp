// Records a stack trace at every throw, once EnableThrowTraces() is called.
// Kept apart from <cxxabi.h>, whose declaration of __cxa_throw would clash
// with the definition below.
//
// The definition replaces the C++ runtime's __cxa_throw in every binary
// that links this library (link-time interposition cannot be undone at run
// time), so until it is enabled it only passes the throw on: a binary that
// does not ask for traces (a test) throws as it would without it, at the
// cost of one load of a flag. The ferrydock binary enables it at start-up
// (cmd/process_hooks.cpp).
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>

#include "src/web/trace.h"

namespace web {
namespace trace_internal {
thread_local void* frames[64];
thread_local int depth = 0;
std::atomic<bool> enabled{false};
}  // namespace trace_internal

void EnableThrowTraces() { trace_internal::enabled.store(true, std::memory_order_relaxed); }

}  // namespace web

extern "C" {
using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  static CxaThrowFn real = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (web::trace_internal::enabled.load(std::memory_order_relaxed)) {
    web::trace_internal::depth = backtrace(web::trace_internal::frames, 64);
  }
  if (real == nullptr) std::abort();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}
