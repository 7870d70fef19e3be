// The real binary: a signed-in client whose input comes back in an error
// text (a path with %0a, %0d, %1b...) cannot forge a line of the log. The
// log on standard output keeps one access line per request, followed by
// its error lines, and every control character of client input is escaped
// in it, as in the quoted path of the access line.
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Headers;
using testsupport::Response;
using testsupport::TestServer;

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  for (size_t nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1) out.push_back(s.substr(at, nl - at));
  if (at < s.size()) out.push_back(s.substr(at));
  return out;
}

// Bytes a terminal or a log reader may take for a line break or a control
// sequence: C0 controls, DEL, and UTF-8 C1 controls, NEL and the line and
// paragraph separators.
std::string firstControl(const std::string& line) {
  for (size_t i = 0; i < line.size(); ++i) {
    auto c = static_cast<unsigned char>(line[i]);
    if (c < 0x20 || c == 0x7f) return "byte " + std::to_string(c) + " at " + std::to_string(i);
    auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) return "C1 control at " + std::to_string(i);
    if (c == 0xe2 && next == 0x80 && i + 2 < line.size() &&
        (line[i + 2] == '\xa8' || line[i + 2] == '\xa9')) {
      return "line separator at " + std::to_string(i);
    }
  }
  return "";
}

TEST(AccessLogForging, ClientInputInErrorTextsIsEscaped) {
  TestServer s;
  testsupport::ServerOptions o;
  o.env = {{"TOKENSECRET", "log-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", "rootpwd"}};
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  Response login = s.Request("POST", "/v1/users/login", {},
                             boost::json::serialize(boost::json::object{{"user", "root"}, {"pwd", "rootpwd"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(s.WaitForStdout("\"/v1/users/login\"\n"));
  const size_t logStart = s.Stdout().size();

  const std::string forged = "[WEB] 2027/01/01 - 00:00:00 | 200 |  1ms |  10.0.0.1 | GET      \"/forged\"";
  struct Case {
    const char* what;
    std::string method, target;
    std::string body;
    Headers headers;
    std::string want;  // in the request's lines, exactly so
    size_t errorLines;
  };
  auto dirs = [](const std::string& dp) { return "/v1/fs/dirs?dp=" + testsupport::UrlEncode(dp); };
  const Case cases[] = {
      {"a new line in a folder name", "GET", dirs("/t1\n" + forged), "", {}, "open files/t1\\n" + forged, 1},
      {"carriage return and escape", "GET", dirs("/t2\r\x1b[31mred"), "", {}, "open files/t2\\r\\x1b[31mred", 1},
      {"DEL and NUL", "GET", dirs(std::string("/t3\x7f\x00z", 6)), "", {}, "open files/t3\\x7f\\x00z", 1},
      {"NEL, line separator, a bad byte", "GET", dirs("/t4\xc2\x85nel\xe2\x80\xa8ls\xff"), "", {},
       "open files/t4\\u0085nel\\u2028ls\\xff", 1},
      {"a new line in a JSON body", "PATCH", "/v1/fs/files/move",
       boost::json::serialize(boost::json::object{{"oldPath", "/t5\n" + forged}, {"newPath", "/k"}}), {},
       "stat files/t5\\n" + forged, 1},
      {"a forwarded address", "OPTIONS", "/v1/settings/health?t6", "", {{"X-Forwarded-For", "10.0.0.1\xc2\x85" + forged}},
       "| 10.0.0.1\\u0085" + forged + " |", 0},
  };
  for (const Case& c : cases) {
    Headers h = c.headers;
    h.emplace_back("Cookie", cookie);
    if (!c.body.empty()) h.emplace_back("Content-Type", "application/json");
    Response r = s.Request(c.method, c.target, h, c.body);
    EXPECT_NE(r.status, 0) << c.what << ": " << r.error;
  }
  ASSERT_TRUE(s.WaitForStdout("\"/v1/settings/health?t6\"\n")) << s.Stdout();

  const std::vector<std::string> got = lines(s.Stdout().substr(logStart));
  size_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LT(at, got.size()) << "no access line";
    std::string block = got[at];
    EXPECT_EQ(got[at].rfind("[WEB] ", 0), 0u) << got[at];
    ++at;
    for (size_t e = 1; e <= c.errorLines; ++e, ++at) {
      ASSERT_LT(at, got.size()) << "no error line";
      EXPECT_EQ(got[at].rfind("Error #0" + std::to_string(e) + ": ", 0), 0u) << got[at];
      block += "\n" + got[at];
    }
    EXPECT_NE(block.find(c.want), std::string::npos) << block;
    for (size_t i = at - 1 - c.errorLines; i < at; ++i) EXPECT_EQ(firstControl(got[i]), "") << got[i];
  }
  EXPECT_EQ(at, got.size()) << "lines no request accounts for:\n" << s.Stdout().substr(logStart);
}

}  // namespace
