#include "cmd/process_hooks.h"

#include <malloc.h>
#include <signal.h>

#include "src/web/idle_trim.h"
#include "src/web/line_writer.h"
#include "src/web/trace.h"

namespace cmd {

void InstallProcessHooks() {
  ::signal(SIGPIPE, SIG_IGN);
  web::EnableThrowTraces();
  web::FlushLinesOnStopSignals();
  web::TrimMemoryWhenIdle();
}

void TuneAllocator() {
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
}

}  // namespace cmd
