// The HTTP/1.1 server: a pool of worker threads that serve one request of a
// connection at a time, synchronously, while connections waiting for their
// next request hold no thread (they wait in a WaitSet), persistent connections,
// read and write deadlines, a bound on replies that make no progress, a
// header size limit; request bodies are read only when a handler asks for
// them, within the route's limit. Requests go to an Engine.
//
// Writing to a peer that has gone raises SIGPIPE in sendfile(2); a process
// that serves ignores SIGPIPE (the ferrydock binary does at start-up, see
// cmd/process_hooks.h). The server itself changes no process-wide setting.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/errors/error.h"
#include "src/web/engine.h"

namespace web {

// How long a reply may make no progress (the client takes none of its
// bytes) before it is closed: a client that stops reading holds a
// worker this long, not until the write timeout.
constexpr int64_t kWriteStallMs = 5 * 60 * 1000;

struct ServerConfig {
  // "host:port"; an IPv6 host is written in square brackets; port 0 lets
  // the system choose (see HttpServer::Port).
  std::string addr;
  // From the first byte of a request to the end of its body, and the idle
  // time allowed between requests; 0 or less: no limit. A body that a
  // handler streams (Context::ReadBodyPart) is bounded per wait instead.
  int64_t read_timeout_ms = 0;
  // From the end of a request's headers to the end of its reply; 0 or
  // less: no limit.
  int64_t write_timeout_ms = 0;
  // A reply that makes no progress this long is closed, within the write
  // timeout; 0 or less: no limit.
  int64_t write_stall_ms = kWriteStallMs;
  // Request line and headers may use this plus 4096 bytes; 0 or less
  // means 1 MiB.
  int64_t max_header_bytes = 0;
};

class HttpServer {
 public:
  HttpServer(ServerConfig cfg, std::shared_ptr<const Engine> engine);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener. Errors: Listener::Open's ("listen tcp ADDR: ...").
  errors::Error Listen();
  // The bound port (after Listen).
  int Port() const;
  // Accepts connections until Close() or a listener failure; returns
  // success after Close(). Errors: "http: server is not listening" (no
  // Listen), "accept tcp: ..." (the log lines are written before).
  errors::Error Serve();
  // Listen, then Serve.
  errors::Error ListenAndServe();
  // Stops accepting; open connections finish their current request, and
  // those waiting for their next one are closed.
  void Close();
  // Connections with a request being served right now.
  int64_t ActiveConnections() const;

  // The effective header limit for a configured value.
  static int64_t HeaderLimit(int64_t max_header_bytes) {
    return (max_header_bytes <= 0 ? (1 << 20) : max_header_bytes) + 4096;
  }

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace web
