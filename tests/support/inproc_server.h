// An HTTP server with a test's own engine, inside the test process, on a
// free loopback port.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "src/web/engine.h"
#include "src/web/http_server.h"

namespace testsupport {

// A route handler with the name access control and the log would see.
inline web::NamedHandler H(std::string name, web::HandlerFunc f) { return {std::move(name), std::move(f)}; }

class InProcServer {
 public:
  explicit InProcServer(std::shared_ptr<web::Engine> engine, web::ServerConfig cfg = {});
  ~InProcServer();
  InProcServer(const InProcServer&) = delete;
  InProcServer& operator=(const InProcServer&) = delete;

  // 0 when the listener could not be opened.
  int Port() const { return port_; }
  web::HttpServer& Server() { return *server_; }

 private:
  std::unique_ptr<web::HttpServer> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace testsupport
