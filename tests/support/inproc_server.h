// An HTTP server with a test's own engine, inside the test process, on a
// free loopback port.
#pragma once

#include <memory>
#include <thread>

#include "src/web/engine.h"
#include "src/web/http_server.h"

namespace testsupport {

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
