// The starter that `make run` and the systemd unit put in front of the
// server (deploy/with-token-secret): without TOKENSECRET it makes a secret
// once, into a file only its owner reads, and passes it on, so a session
// outlives a restart; a TOKENSECRET in the environment goes through as it
// is. The server started straight keeps its own way: a new secret per run.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Headers;
using testsupport::ServerOptions;
using testsupport::TestServer;

// Points FERRYDOCK_BIN at a script that starts the real binary through
// the starter with `secret` as its file, for the servers started after it.
class ThroughStarter {
 public:
  explicit ThroughStarter(const std::string& secret) : real_(TestServer::BinPath()) {
    shim_ = dir_ / "ferrydock";
    testsupport::WriteFile(shim_, "#!/bin/sh\nexec '" + TestServer::SourceDir() + "/deploy/with-token-secret' '" +
                                      secret + "' '" + real_ + "' \"$@\"\n");
    std::filesystem::permissions(shim_, std::filesystem::perms::owner_all);
    ::setenv("FERRYDOCK_BIN", shim_.c_str(), 1);
  }
  ~ThroughStarter() { ::setenv("FERRYDOCK_BIN", real_.c_str(), 1); }

 private:
  testsupport::TempDir dir_{"ferrydock-starter"};
  std::string real_;
  std::string shim_;
};

// Signs in with the password the first start printed.
Headers signIn(TestServer& s) {
  EXPECT_TRUE(s.WaitForStdout("user (admin) is created")) << s.Stdout();
  std::smatch m;
  std::string out = s.Stdout();
  if (!std::regex_search(out, m, std::regex("password is generated: ([^,\\s]+),"))) {
    ADD_FAILURE() << "no generated password in: " << out;
    return {};
  }
  auto r = s.Request("POST", "/v1/users/login", {}, "{\"user\":\"admin\",\"pwd\":\"" + m[1].str() + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  return {{"Cookie", c.substr(0, c.find(';'))}};
}

int authed(TestServer& s, const Headers& h) { return s.Request("GET", "/v1/users/isauthed", h).status; }

ServerOptions firstStart() {
  ServerOptions o;
  o.env = {{"DEFAULTADMIN", "admin"}};  // no password: the first start makes one
  return o;
}

TEST(TokenSecretStarter, SessionsOutliveRestartsAndAnExplicitSecretWins) {
  testsupport::TempDir state("ferrydock-state");
  const std::string secret = state / "token-secret";
  ThroughStarter starter(secret);

  TestServer s;
  ASSERT_TRUE(s.Start(firstStart())) << s.LastError();
  Headers auth = signIn(s);
  ASSERT_EQ(authed(s, auth), 200);

  struct stat st {};
  ASSERT_EQ(::stat(secret.c_str(), &st), 0) << "no secret file made";
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string made = testsupport::ReadFile(secret);
  EXPECT_TRUE(std::regex_match(made, std::regex("[0-9a-f]{64}"))) << made;

  // A restart reads the same secret: the session still counts.
  ASSERT_TRUE(s.Restart()) << s.LastError();
  EXPECT_EQ(authed(s, auth), 200);
  EXPECT_EQ(testsupport::ReadFile(secret), made);

  // TOKENSECRET given: passed on as it is, the file left alone.
  ASSERT_TRUE(s.Stop().has_value());
  ServerOptions given = firstStart();
  given.env.emplace_back("TOKENSECRET", "an-operator-secret");
  ASSERT_TRUE(s.Start(given)) << s.LastError();
  EXPECT_EQ(authed(s, auth), 401);
  EXPECT_EQ(testsupport::ReadFile(secret), made);
  ASSERT_TRUE(s.Stop().has_value());
}

TEST(TokenSecretStarter, ServerStartedStraightMakesANewSecretEachRun) {
  TestServer s;
  ASSERT_TRUE(s.Start(firstStart())) << s.LastError();
  Headers auth = signIn(s);
  ASSERT_EQ(authed(s, auth), 200);
  ASSERT_TRUE(s.Restart()) << s.LastError();
  EXPECT_EQ(authed(s, auth), 401);
}

}  // namespace
