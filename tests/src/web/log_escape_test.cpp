// Client input in the log and in fault reports: the access log's error
// lines and address, and the panic guard's report (the fault's text and the
// request dump of debug mode) escape it, so that no client can add a line.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "src/web/engine.h"
#include "tests/support/http_client.h"
#include "tests/support/inproc_server.h"

namespace {

using testsupport::Connection;
using testsupport::InProcServer;

// The reading end of a pipe the server writes its lines into.
class Sink {
 public:
  Sink() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
    rd_ = p[0];
    wr_ = p[1];
  }
  ~Sink() {
    ::close(rd_);
    ::close(wr_);
  }
  int fd() const { return wr_; }
  // What arrived until `text` did (or three seconds passed).
  std::string Until(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got_.find(text) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[4096];
      ssize_t n = ::read(rd_, buf, sizeof buf);
      if (n > 0) {
        got_.append(buf, size_t(n));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    return got_;
  }

 private:
  int rd_, wr_;
  std::string got_;
};

// The lines of `s` that begin with `prefix`.
int LinesStartingWith(const std::string& s, const std::string& prefix) {
  int n = 0;
  for (size_t at = 0; at < s.size();) {
    if (s.compare(at, prefix.size(), prefix) == 0) ++n;
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return n;
}

TEST(LogEscapes, ClientInputStaysOnItsLine) {
  Sink log, faults;
  auto e = std::make_shared<web::Engine>();
  e->Use(web::LoggerTo(log.fd(), false));
  e->Use(web::RecoveryTo(faults.fd()));
  e->GET("/fail", {"t.Fail", [](web::Context& c) {
                     c.AddError(web::Error::New("no such name " + c.Query("n")));
                     c.Data(400, "text/plain", "no");
                   }});
  e->GET("/throw", {"t.Throw", [](web::Context& c) { throw std::runtime_error("bad name " + c.Query("n")); }});
  InProcServer s(e);
  web::SetMode(web::Mode::Debug);

  Connection conn(s.Port());
  ASSERT_EQ(conn.Request("GET", "/fail?n=a%0AError%20%2302:%20forged", {{"X-Forwarded-For", "10.0.0.1\xc2\x85x"}}).status,
            400);
  // A raw byte of the target and a header value that a terminal takes for
  // a new line (NEL, U+0085).
  ASSERT_TRUE(conn.SendRaw("GET /throw?n=b%0A[Recovery]%20forged\xc2\x85 HTTP/1.1\r\nHost: x\r\n"
                           "X-Note: c\xc2\x85[Recovery] forged\r\n\r\n"));
  EXPECT_EQ(conn.ReadResponse().status, 500);
  web::SetMode(web::Mode::Release);

  std::string lines = log.Until("\"/throw?");
  EXPECT_NE(lines.find("| 10.0.0.1\\u0085x | GET      \"/fail?n=a%0AError%20%2302:%20forged\"\n"
                       "Error #01: no such name a\\nError #02: forged\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(LinesStartingWith(lines, "Error #"), 1) << lines;

  std::string report = faults.Until("bad name");
  report = faults.Until("\n\t");  // the trace follows the fault's line
  EXPECT_NE(report.find("GET /throw?n=b%0A[Recovery]%20forged\\u0085\n"), std::string::npos) << report;
  EXPECT_NE(report.find("X-Note: c\\u0085[Recovery] forged\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\nbad name b\\n[Recovery] forged\\u0085\n"), std::string::npos) << report;
  EXPECT_EQ(LinesStartingWith(report, "[Recovery]"), 1) << report;
  EXPECT_EQ(report.find("\xc2\x85"), std::string::npos) << report;
}

}  // namespace
