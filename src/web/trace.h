// Call traces of faults: once enabled, every C++ throw records the
// thrower's stack on its thread, so the panic guard can show where a fault
// came from.
#pragma once

#include <string>

namespace web {

// Makes every throw from here on record its stack (process-wide, for all
// threads). Without it LastThrowTrace shows the stack of its caller.
void EnableThrowTraces();

// The trace recorded at the calling thread's last throw, one frame a line
// (demangled where possible); the current stack when nothing was recorded.
std::string LastThrowTrace();

}  // namespace web
