// Listener: the HTTP server's listening TCP socket and the accepting of
// connections on it.
#pragma once

#include <atomic>
#include <string>

#include "src/base/unique_fd.h"
#include "src/errors/error.h"

namespace web {

// A connection as accepted: its socket (with TCP_NODELAY) and the peer's IP
// address ("127.0.0.1", "::1"; an IPv4-mapped address in its IPv4 form).
struct Accepted {
  base::UniqueFd fd;
  std::string peer;
};

// Owns the listening socket of an HttpServer and hands out the connections
// it accepts, riding out the failures of accept(2) that pass. Open once,
// then Accept from one thread; Stop may come from any thread.
class Listener {
 public:
  Listener() = default;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Opens a listening socket on `addr`, "host:port": an IPv6 host in square
  // brackets, no host for every interface (one dual-stack socket where the
  // system has IPv6), port 0 for one the system chooses. Errors, each
  // starting "listen tcp ADDR: ": "missing port in address", "address P:
  // invalid port", "lookup HOST: ..." and the system's for socket, bind and
  // listen.
  errors::Error Open(const std::string& addr);
  bool IsOpen() const { return fd_.Valid(); }
  // The bound port (after Open).
  int Port() const { return port_; }

  // Waits for the next connection into `out`. Failures that pass are
  // retried: an interrupted or aborted accept at once, running out of
  // descriptors or memory after a pause that grows to a second. After
  // Stop: success with no socket in `out`. Errors: "accept tcp: ..." for
  // any other failure.
  errors::Error Accept(Accepted& out);
  // Makes a waiting and every later Accept return; calls after the first
  // do nothing.
  void Stop();
  // Closes the socket (after Stop, and once no Accept runs).
  void Close() { fd_.Reset(); }

 private:
  base::UniqueFd fd_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace web
