// Call traces of faults: every C++ throw records the thrower's stack on its
// thread, so the panic guard can show where a fault came from.
#pragma once

#include <string>

namespace web {

// The trace recorded at the calling thread's last throw, one frame a line
// (demangled where possible); the current stack when nothing was recorded.
std::string LastThrowTrace();

}  // namespace web
