#include "cmd/process_hooks.h"

#include <signal.h>

#include "src/web/line_writer.h"
#include "src/web/trace.h"

namespace cmd {

void InstallProcessHooks() {
  ::signal(SIGPIPE, SIG_IGN);
  web::EnableThrowTraces();
  web::FlushLinesOnStopSignals();
}

}  // namespace cmd
