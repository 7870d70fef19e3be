// ferrydock: a self-hosted file-sharing server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "cmd/process_hooks.h"
#include "src/server/config.h"
#include "src/server/flags.h"
#include "src/server/server.h"

namespace {

// The way out of a failed start or a failed serve, whose errors all come
// back to main: the error's text on standard error, exit status 2.
// _exit rather than a return from main: when serving failed, connection
// threads may still be using the server, whose objects (and the process's
// static ones) must not be destroyed under them.
[[noreturn]] void stop(const errors::Error& err) {
  std::string msg = err.Message();
  if (msg.empty() || msg.back() != '\n') msg.push_back('\n');
  const char* p = msg.data();
  size_t n = msg.size();
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  _exit(2);
}

// A closed standard descriptor would be taken by the next file opened (the
// database), and the prompt or the log would then read or write that file.
// False when /dev/null cannot be opened in its place.
bool fillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int n = ::open("/dev/null", O_RDWR);
    if (n < 0) return false;
    if (n != fd) {
      ::dup2(n, fd);
      ::close(n);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  cmd::TuneAllocator();
  // Exit status 2 without a word: there may be nowhere to write one.
  if (!fillStandardDescriptors()) return 2;

  auto [opts, err] = server::ParseFlags(argc, argv);
  if (err) stop(err);
  auto [cfg, cfgErr] = server::LoadConfig(opts);
  if (cfgErr) stop(cfgErr);
  auto [srv, srvErr] = server::NewServer(cfg);
  if (srvErr) stop(srvErr);
  cmd::InstallProcessHooks();
  if (errors::Error serveErr = srv->ListenAndServe()) stop(serveErr);
  return 0;
}
