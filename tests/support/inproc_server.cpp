#include "tests/support/inproc_server.h"

#include <signal.h>

namespace testsupport {

InProcServer::InProcServer(std::shared_ptr<web::Engine> engine, web::ServerConfig cfg) {
  // As the ferrydock binary does at start-up (cmd/process_hooks.h): a
  // client that goes away mid-reply must not end the test process, and
  // sendfile(2) takes no MSG_NOSIGNAL.
  ::signal(SIGPIPE, SIG_IGN);
  if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
  server_ = std::make_unique<web::HttpServer>(cfg, std::move(engine));
  if (server_->Listen()) return;
  port_ = server_->Port();
  // Serve returns only once the destructor's Close stops it.
  thread_ = std::thread([this] { (void)server_->Serve(); });
}

InProcServer::~InProcServer() {
  server_->Close();
  if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
