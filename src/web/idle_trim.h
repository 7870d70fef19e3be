// Memory given back after a burst. glibc keeps what its per-thread arenas
// freed (and, past a large free, serves even megabyte blocks from them), so
// after 20 big listings or 64 uploads at once the process would hold tens
// of megabytes for good. The connections report their requests here; a
// background thread, once the server has gone quiet, empties the body
// buffer pool and has malloc_trim return the free pages to the system.
#pragma once

#include <cstdint>

namespace web {

// A request (or a connection's end) is being served: counted so that the
// trimming waits for a quiet moment. Cheap: relaxed atomic adds on counts
// of the calling thread's own (threads share a slot only past 64).
void NoteWorkStart();
void NoteWorkEnd();
// A connection closed: counted as work done (its memory is free now).
void NoteWorkDone();

// Starts the background thread (once; later calls do nothing). Every
// second it looks at the work done since its last look: in the first second
// with no request being served and fewer than a handful arrived, and once
// more two quiet seconds later, it empties BodyPool and calls
// malloc_trim(0). Process-wide, so only the binary's start-up asks for it
// (cmd/process_hooks.h). Never fails: without a thread nothing is trimmed.
void TrimMemoryWhenIdle();

}  // namespace web
