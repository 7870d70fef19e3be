// The real ferrydock binary: every request answered has its access-log
// line, also when the process is stopped right after the replies, and the
// stop still ends the process as the signal does.
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Connection;
using testsupport::ServerOptions;
using testsupport::TestServer;

size_t CountLines(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

TEST(AccessLog, NoLineIsLostAtAStop) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case& c : {Case{SIGTERM, 128 + SIGTERM}, Case{SIGINT, 128 + SIGINT}}) {
    SCOPED_TRACE(c.sig);
    // An ignored signal stays ignored in the server, which inherits it.
    struct sigaction now{};
    ::sigaction(c.sig, nullptr, &now);
    if (now.sa_handler == SIG_IGN) continue;
    TestServer s;
    ServerOptions o;
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "admin-pass-1"}, {"TOKENSECRET", "it-secret"}};
    ASSERT_TRUE(s.Start(o)) << s.LastError();
    // A line shows up on its own, without any stop.
    ASSERT_EQ(s.Request("OPTIONS", "/v1/settings/health").status, 200);
    ASSERT_TRUE(s.WaitForStdout("\"/v1/settings/health\"\n", 2000)) << s.Stdout();

    // Several connections at once, then the stop as soon as the last reply
    // is in.
    constexpr int kConns = 4, kEach = 300;
    std::vector<std::thread> clients;
    std::vector<int> ok(kConns, 0);
    for (int i = 0; i < kConns; ++i) {
      clients.emplace_back([&, i] {
        Connection conn(s.Port());
        for (int n = 0; n < kEach; ++n) {
          if (conn.Request("OPTIONS", "/v1/settings/health?c=" + std::to_string(i)).status == 200) ++ok[i];
        }
      });
    }
    for (auto& t : clients) t.join();
    auto st = s.Stop(c.sig);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.status);
    std::string out = s.Stdout();
    for (int i = 0; i < kConns; ++i) {
      EXPECT_EQ(ok[i], kEach);
      EXPECT_EQ(CountLines(out, "\"/v1/settings/health?c=" + std::to_string(i) + "\"\n"), static_cast<size_t>(kEach))
          << "connection " << i;
    }
  }
}

}  // namespace
