// Call traces of throws: none are recorded until the program asks for them
// (a test binary that does not gets the C++ runtime's plain throw), and then
// the trace is the thrower's stack, not the catcher's.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "src/web/trace.h"

// Outside any anonymous namespace and not inlined, so that the exported
// symbol names the frame.
[[gnu::noinline]] void FerrydockTraceTestThrower() { throw std::runtime_error("from the thrower"); }

namespace {

// Whether the trace after catching a throw of the thrower names it.
bool TraceNamesThrower() {
  try {
    FerrydockTraceTestThrower();
  } catch (const std::runtime_error&) {
  }
  return web::LastThrowTrace().find("FerrydockTraceTestThrower") != std::string::npos;
}

TEST(ThrowTraceDeathTest, NothingIsRecordedUntilEnabledThenTheThrowersStack) {
  // A fresh process: enabling is for good, and other tests of this binary
  // enable it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool before = TraceNamesThrower();
        web::EnableThrowTraces();
        const bool after = TraceNamesThrower();
        std::exit((before ? 1 : 0) | (after ? 0 : 2));
      },
      testing::ExitedWithCode(0), "")
      << "exit 1: recorded before EnableThrowTraces; 2: not recorded after it";
}

TEST(ThrowTrace, RecordsTheThrowersStackOnlyOnce) {
  web::EnableThrowTraces();
  EXPECT_TRUE(TraceNamesThrower());
  // Taken: the next trace without a throw is the caller's own stack.
  EXPECT_EQ(web::LastThrowTrace().find("FerrydockTraceTestThrower"), std::string::npos);
}

}  // namespace
