// A test hook for the tests that kill the server in the middle of an
// upload step (tests/integration/hardening_uploads). When the environment variable
// FERRYDOCK_TEST_CRASH_AT, read once when the process starts, names a step,
// the process kills itself with SIGKILL on reaching that step, and leaves on
// disk exactly what a crash between that step and the next one leaves. It is
// for tests only: outside them the variable is unset and a step costs one
// comparison with an empty text.
//
// The steps, in the order an upload passes them:
//   create.locked    Create holds the lock, nothing made yet
//   create.tmp       the temporary file exists, no record yet
//   create.record    the record exists, the target folder not yet
//   create.dir       the target folder exists, the reply not yet sent
//   chunk.locked     a chunk holds the lock, nothing written yet
//   chunk.written    the bytes are written and synced, the record not updated
//   chunk.recorded   the record counts them; a final chunk's file not moved
//   chunk.renamed    a final chunk's file is in place, its record not deleted
//   chunk.deleted    a final chunk's record is deleted, the reply not yet sent
//   cancel.removed   a cancel removed the temporary file, not the record
#pragma once

#include <string_view>

namespace fileshdr {

// Kills the process with SIGKILL when `step` is the step the test asked
// for; does nothing otherwise. Never returns in the first case.
void CrashHook(std::string_view step);

}  // namespace fileshdr
