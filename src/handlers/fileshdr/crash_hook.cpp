#include "src/handlers/fileshdr/crash_hook.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace fileshdr {

namespace {

// Read during static initialisation, before main: the environment is not
// consulted again on the request path.
const std::string kCrashStep = [] {
  const char* v = std::getenv("FERRYDOCK_TEST_CRASH_AT");
  return std::string(v ? v : "");
}();

}  // namespace

void CrashHook(std::string_view step) {
  if (kCrashStep.empty() || step != kCrashStep) return;
  std::raise(SIGKILL);
}

}  // namespace fileshdr
