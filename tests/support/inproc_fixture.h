// InProcFixture: an in-process server whose access log and fault reports go
// to pipes the test reads (LogPipe), with the routes the robustness tests
// abuse. Header only; link ferrydock_testsupport.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base/io.h"
#include "src/web/engine.h"
#include "src/web/http_server.h"
#include "src/web/trace.h"
#include "tests/support/inproc_server.h"

namespace testsupport {

// A non-blocking pipe: a log writer gets fd(), the test takes what arrived.
class LogPipe {
 public:
  LogPipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    rd_ = p[0];
    wr_ = p[1];
  }
  ~LogPipe() {
    ::close(rd_);
    ::close(wr_);
  }
  LogPipe(const LogPipe&) = delete;
  LogPipe& operator=(const LogPipe&) = delete;

  int fd() const { return wr_; }
  // What was written so far, waiting up to wait_ms for at least one byte
  // and then until nothing more comes for a moment (the access log writes
  // its lines in batches, a little after the replies).
  std::string Take(int wait_ms = 1000) { return TakeUntil("", wait_ms); }
  // The same, waiting up to wait_ms for `text` in particular.
  std::string TakeUntil(const std::string& text, int wait_ms = 3000) {
    using Clock = std::chrono::steady_clock;
    std::string out;
    auto until = Clock::now() + std::chrono::milliseconds(wait_ms);
    auto quiet_since = Clock::now();
    for (;;) {
      char buf[8192];
      ssize_t n;
      bool got = false;
      while ((n = ::read(rd_, buf, sizeof buf)) > 0) {
        out.append(buf, static_cast<size_t>(n));
        got = true;
      }
      auto now = Clock::now();
      if (got) quiet_since = now;
      bool found = text.empty() ? !out.empty() : out.find(text) != std::string::npos;
      if (found && now - quiet_since >= std::chrono::milliseconds(20)) return out;
      if (now >= until) return out;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  int rd_, wr_;
};

// An endless source of 'x' bytes.
class EndlessReader : public io::Reader {
 public:
  std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
    std::memset(buf, 'x', n);
    return {n, {}};
  }
};

// Ten 'y' bytes per read, then "disk on fire" after three reads.
class FailingReader : public io::Reader {
 public:
  std::pair<size_t, web::Error> Read(char* buf, size_t n) override {
    if (++reads_ > 3) return {0, web::Error::New("disk on fire")};
    std::memset(buf, 'y', 10);
    return {10, {}};
  }

 private:
  int reads_ = 0;
};

// The server in release mode with throw traces on, the access log (plain)
// in `log` and the fault reports in `faults`, and the routes:
//   GET /ok        "fine"
//   GET /throw     sets Content-Length: 99, then throws
//   GET /mustget   MustGet("user"), which is never set
//   GET /endless   an endless body of unknown length
//   GET /failing   a body whose source fails after 30 bytes
//   GET /fail-json three errors (one public), then a 400 JSON reply
//   GET|POST /echo the request body back
struct InProcFixture {
  LogPipe log, faults;
  std::shared_ptr<web::Engine> engine;
  std::unique_ptr<InProcServer> server;

  explicit InProcFixture(web::ServerConfig cfg = {}) {
    // The fault reports carry the thrower's trace, as in the binary.
    web::EnableThrowTraces();
    web::SetMode(web::Mode::Release);
    engine = std::make_shared<web::Engine>();
    engine->Use(web::LoggerTo(log.fd(), false));
    engine->Use(web::RecoveryTo(faults.fd()));
    engine->GET("/ok", H("t.Ok", [](web::Context& c) { c.Data(200, "text/plain", "fine"); }));
    engine->GET("/throw", H("t.Throw", [](web::Context& c) {
      c.SetHeader("Content-Length", "99");
      throw std::runtime_error("handler blew up");
    }));
    engine->GET("/mustget", H("t.MustGet", [](web::Context& c) { c.Data(200, "text/plain", c.MustGet("user")); }));
    engine->GET("/endless", H("t.Endless", [](web::Context& c) {
      EndlessReader src;
      // It ends when the client hangs up; what the client saw is the test.
      (void)c.DataFromReader(200, -1, "application/octet-stream", src, {});
    }));
    engine->GET("/failing", H("t.Failing", [](web::Context& c) {
      FailingReader src;
      // The source's error cuts the reply; the client's side is checked.
      (void)c.DataFromReader(200, -1, "application/octet-stream", src, {});
    }));
    engine->GET("/fail-json", H("t.FailJSON", [](web::Context& c) {
      c.AddError(web::Error::New("first thing"));
      c.AddError(web::Error::New("public thing"), web::ErrorKind::Public);
      c.AddError(web::Error::New("second thing"));
      c.JSON(400, boost::json::object{{"error", "first thing"}});
    }));
    engine->POST("/echo", H("t.Echo", [](web::Context& c) { c.Data(200, "text/plain", c.Body()); }));
    engine->GET("/echo", H("t.EchoGet", [](web::Context& c) { c.Data(200, "text/plain", c.Body()); }));
    if (cfg.addr.empty()) cfg.addr = "127.0.0.1:0";
    server = std::make_unique<InProcServer>(engine, cfg);
  }
  int Port() const { return server->Port(); }
};

}  // namespace testsupport
