// Records a stack trace at every throw. Kept apart from <cxxabi.h>, whose
// declaration of __cxa_throw would clash with the definition below.
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <typeinfo>

namespace web::trace_internal {
thread_local void* frames[64];
thread_local int depth = 0;
}  // namespace web::trace_internal

extern "C" {
using CxaThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

void __cxa_throw(void* obj, std::type_info* tinfo, void (*dest)(void*)) {
  static CxaThrowFn real = reinterpret_cast<CxaThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  web::trace_internal::depth = backtrace(web::trace_internal::frames, 64);
  if (real == nullptr) std::abort();
  real(obj, tinfo, dest);
  __builtin_unreachable();
}
}
