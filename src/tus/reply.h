// The tus endpoint's error replies and log lines: the envelope's
// {"error": text}, also for the protocol's own status 460, which the
// envelope's table of codes does not hold.
#pragma once

#include "src/errors/error.h"
#include "src/web/context.h"

namespace tus {

// Replies `code` with {"error": err's text} and records err on the
// request's error list.
void Fail(web::Context& c, int code, const errors::Error& err);
// One line on standard output: "tus sweep: <text>", control characters
// escaped like every log text.
void PrintSweepProblem(const errors::Error& err);

}  // namespace tus
