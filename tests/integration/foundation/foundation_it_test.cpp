// The real ferrydock binary: start-up and stop messages, the request flow
// through the middleware, the access log, the header limit and the client
// files of ../public.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Connection;
using testsupport::CountEntries;
using testsupport::ReadFile;
using testsupport::RunBinary;
using testsupport::ServerOptions;
using testsupport::TestServer;
using testsupport::WriteFile;

const std::vector<std::pair<std::string, std::string>> kAdmin = {
    {"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "admin-pass-1"}, {"TOKENSECRET", "it-secret"}};

// A server with authentication off, so that the web layer shows through.
ServerOptions Open(std::vector<std::string> extra_args = {}) {
  ServerOptions o;
  o.env = kAdmin;
  o.args = std::move(extra_args);
  return o;
}

std::string ConfigFile(const TestServer& s, const std::string& json) {
  std::string path = s.TmpDir() + "/config.json";
  WriteFile(path, json);
  return path;
}

size_t CountLines(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = 0; (at = s.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
  return n;
}

TEST(StartUp, StopMessagesGoToStandardErrorWithStatus2) {
  auto help = RunBinary({"-h"});
  EXPECT_EQ(help.exit_code, 2);
  EXPECT_NE(help.out.find("Usage:"), std::string::npos) << help.out;
  EXPECT_NE(help.err.find("Usage:"), std::string::npos) << help.err;

  auto bad = RunBinary({"-x"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(CountLines(bad.err, "unknown flag `x'"), 2u) << bad.err;

  auto missing = RunBinary({"-c", "/nonexistent/ferrydock.json"});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_NE(missing.err.find("/nonexistent/ferrydock.json"), std::string::npos) << missing.err;

  auto badport = RunBinary({"--host", "127.0.0.1", "-p", "70000"}, kAdmin);
  EXPECT_EQ(badport.exit_code, 2);
  EXPECT_NE(badport.err.find("127.0.0.1:70000"), std::string::npos) << badport.err;
}

TEST(StartUp, PortInUseStopsWithTheListenerError) {
  TestServer first;
  ASSERT_TRUE(first.Start(Open())) << first.LastError();
  TestServer second;
  ServerOptions o = Open();
  o.pass_listen_args = false;
  o.args = {"--host", "127.0.0.1", "-p", std::to_string(first.Port())};
  o.wait_ready = false;
  ASSERT_TRUE(second.Start(o));
  auto st = second.WaitExit(10000);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(*st, 2);
  EXPECT_NE(second.Stderr().find("127.0.0.1:" + std::to_string(first.Port())), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find("in use"), std::string::npos) << second.Stderr();
}

TEST(StartUp, ClosedStandardDescriptorsDoNotReachTheDatabase) {
  // Started with 0, 1 and 2 closed, the log must not land in the database.
  TestServer layout;
  int port = testsupport::FreePort();
  std::string bin = TestServer::BinPath(), root = layout.Root();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(root.c_str()) != 0) _exit(127);
    ::close(0);
    ::close(1);
    ::close(2);
    std::string p = std::to_string(port);
    ::setenv("DEFAULTADMIN", "admin", 1);
    ::setenv("DEFAULTADMINPWD", "admin-pass-1", 1);
    ::execl(bin.c_str(), bin.c_str(), "--host", "127.0.0.1", "-p", p.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = Connection(port).Connected();
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(testsupport::Request(port, "OPTIONS", "/v1/settings/health").status, 200);
  }
  ::kill(pid, SIGKILL);
  int status;
  ::waitpid(pid, &status, 0);
  std::string db = ReadFile(root + "/ferrydock.db");
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(db.find("[WEB]"), std::string::npos);
  EXPECT_EQ(db.find("/v1/settings/health"), std::string::npos);
  EXPECT_EQ(db.find("is created"), std::string::npos);
}

TEST(RequestFlow, HealthNotFoundRedirectsAndTheLog) {
  TestServer s;
  ServerOptions o = Open();
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  std::string cfg = ConfigFile(s, R"({"users":{"enableAuth":false}})");
  s.Stop();
  o.args = {"-c", cfg};
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  size_t before = s.Stdout().size();

  auto r = s.Request("OPTIONS", "/v1/settings/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");

  r = s.Request("GET", "/v1/users/login");  // a route only for POST
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");

  r = s.Request("GET", "/v1/fs/files/chunks/?fp=x");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/v1/fs/files/chunks?fp=x");
  r = s.Request("POST", "/v1/fs/files/");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.Header("Location"), "/v1/fs/files");

  ASSERT_TRUE(s.WaitForStdout("\"/v1/users/login\"\n"));
  std::string log = s.Stdout().substr(before);
  std::regex health(
      R"(\[WEB\] \d{4}/\d{2}/\d{2} - \d{2}:\d{2}:\d{2} \| 200 \| [^|]{13,14} \|       127\.0\.0\.1 \| OPTIONS  "/v1/settings/health"\n)");
  EXPECT_TRUE(std::regex_search(log, health)) << log;
  EXPECT_NE(log.find("| 404 |"), std::string::npos) << log;
  // Redirects are answered before the middleware: no line of theirs.
  EXPECT_EQ(log.find("/v1/fs/files"), std::string::npos) << log;
  EXPECT_EQ(CountLines(log, "[WEB]"), 2u) << log;
}

TEST(RequestFlow, AccessControlSeesTheNotFoundPath) {
  TestServer s;
  ASSERT_TRUE(s.Start(Open())) << s.LastError();
  auto r = s.Request("OPTIONS", "/v1/settings/health");
  EXPECT_EQ(r.status, 200);
  r = s.Request("GET", "/v1/nothing");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"http: named cookie not present"})");
  ASSERT_TRUE(s.WaitForStdout("Error #01: http: named cookie not present\n")) << s.Stdout();
}

TEST(RequestFlow, OversizedHeadersAre431WithoutALogLine) {
  TestServer s;
  ASSERT_TRUE(s.Start(Open())) << s.LastError();
  size_t before = s.Stdout().size();
  auto r = s.Request("OPTIONS", "/v1/settings/health", {{"X-Fill", std::string(4700, 'a')}});
  EXPECT_EQ(r.status, 431);
  r = s.Request("OPTIONS", "/v1/settings/health", {{"X-Fill", std::string(4000, 'a')}});
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(s.WaitForStdout("\"/v1/settings/health\""));
  std::string log = s.Stdout().substr(before);
  EXPECT_EQ(CountLines(log, "[WEB]"), 1u) << log;
  // The status column only: a latency such as "598.431µs" holds the digits too.
  EXPECT_EQ(log.find("| 431 |"), std::string::npos) << log;
  EXPECT_NE(log.find("| 200 |"), std::string::npos) << log;
}

TEST(RequestFlow, DebugModeSpeaksAtStartReleaseModeDoesNot) {
  TestServer rel;
  ASSERT_TRUE(rel.Start(Open())) << rel.LastError();
  EXPECT_EQ(rel.Stdout().find("[WEB-debug]"), std::string::npos) << rel.Stdout();
  TestServer dbg;
  ASSERT_TRUE(dbg.Start(Open({"-d"}))) << dbg.LastError();
  std::string out = dbg.Stdout();
  EXPECT_NE(out.find("[WEB-debug] [WARNING] Running in \"debug\" mode"), std::string::npos) << out;
  std::regex route(R"(\[WEB-debug\] OPTIONS /v1/settings/health\s+--> settings\.SettingsSvc\.Health \(5 handlers\)\n)");
  EXPECT_TRUE(std::regex_search(out, route)) << out;
  EXPECT_NE(out.find("[WEB-debug] POST   /v1/users/login"), std::string::npos) << out;
}

TEST(ClientFiles, ServedFromParentPublicAndNeverOutside) {
  TestServer s;
  ServerOptions o = Open();
  o.copy_public = true;
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  WriteFile(s.PublicDir() + "/static/hello.txt", "hello from public");
  WriteFile(s.TmpDir() + "/outside.txt", "OUTSIDE-SECRET");
  WriteFile(s.Root() + "/files/inner.txt", "STORED-SECRET");

  auto r = s.Request("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ReadFile(TestServer::SourceDir() + "/public/index.html"));
  EXPECT_EQ(r.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.Header("Last-Modified").empty());

  r = s.Request("GET", "/static/hello.txt");  // public without a token
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello from public");
  r = s.Request("GET", "/static/hello.txt", {{"Range", "bytes=6-9"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "from");
  r = s.Request("GET", "/static/hello.txt", {{"If-Modified-Since", r.Header("Last-Modified")}});
  EXPECT_EQ(r.status, 304);

  const char* attempts[] = {
      "/static/../../outside.txt",  "/static/%2e%2e/%2e%2e/outside.txt", "/static/..%2f..%2foutside.txt",
      "/static/..%5c..%5coutside.txt", "/static/../../root/ferrydock.db", "/static/../../root/files/inner.txt",
      "/static/%2e%2e%2f%2e%2e%2froot%2ffiles%2finner.txt", "/static/x%00/../../outside.txt",
  };
  for (const char* a : attempts) {
    Connection c(s.Port());
    ASSERT_TRUE(c.SendRaw(std::string("GET ") + a + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string raw = c.ReadUntilClose(3000);
    EXPECT_NE(raw.find("HTTP/1.1 "), std::string::npos) << a;
    EXPECT_EQ(raw.find("SECRET"), std::string::npos) << a << "\n" << raw;
    EXPECT_EQ(raw.find("HTTP/1.1 200"), std::string::npos) << a << "\n" << raw;
  }
}

}  // namespace

namespace {

TEST(Robustness, ResetsMidReplyAndGarbageLeaveTheServerAsItWas) {
  TestServer s;
  ServerOptions o = Open();
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  WriteFile(s.PublicDir() + "/static/big.bin", std::string(64 << 20, 'z'));
  std::string proc = "/proc/" + std::to_string(s.Pid());
  ASSERT_EQ(s.Request("GET", "/static/big.bin", {{"Range", "bytes=0-9"}}).body, "zzzzzzzzzz");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int tasks = CountEntries(proc + "/task"), fds = CountEntries(proc + "/fd");
  ASSERT_GT(tasks, 0);
  for (int i = 0; i < 20; ++i) {
    Connection c(s.Port());
    ASSERT_TRUE(c.SendRaw("GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
    char buf[8192];
    EXPECT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    c.Reset();
  }
  for (const char* g : {"\x01\x02\x03\r\n\r\n", "GET / HTTP/1.1\r\nBroken\r\n\r\n", "NOT A REQUEST\r\n\r\n"}) {
    Connection c(s.Port());
    ASSERT_TRUE(c.SendRaw(g));
    EXPECT_EQ(c.ReadResponse().status, 400) << g;
  }
  bool settled = false;
  for (int i = 0; i < 300 && !settled; ++i) {
    settled = CountEntries(proc + "/task") <= tasks && CountEntries(proc + "/fd") <= fds;
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(settled) << "tasks " << CountEntries(proc + "/task") << " (was " << tasks << "), fds "
                       << CountEntries(proc + "/fd") << " (was " << fds << ")";
  EXPECT_EQ(s.Request("OPTIONS", "/v1/settings/health").status, 200);
  EXPECT_TRUE(s.Running());
}

}  // namespace

namespace {

// JSON nested as deep as the reader allows is read on a connection's own
// thread, whose stack is smaller than the main thread's; one level more is
// refused. Neither may bring the server down.
TEST(Robustness, BodiesNestedToTheDepthLimit) {
  TestServer s;
  ServerOptions o = Open();
  o.config = R"({"users":{"enableAuth":false}})";
  ASSERT_TRUE(s.Start(o)) << s.LastError();
  auto nested = [](bool arrays, int depth) {
    std::string open = arrays ? "[" : "{\"a\":", close = arrays ? "]" : "}";
    std::string v;
    for (int i = 0; i < depth; ++i) v += open;
    if (!arrays) v += "1";
    for (int i = 0; i < depth; ++i) v += close;
    return v;
  };
  const struct {
    bool arrays;
    int depth;  // of the ignored member, inside the body's own object
    int status;
  } cases[] = {{true, 9999, 200}, {false, 9999, 200}, {true, 10000, 400}, {false, 10000, 400}};
  int n = 0;
  for (const auto& tc : cases) {
    const std::string dir = "deep" + std::to_string(n++);
    const std::string body = "{\"path\":\"" + dir + "\",\"x\":" + nested(tc.arrays, tc.depth) + "}";
    auto r = s.Request("POST", "/v1/fs/dirs", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, tc.status) << (tc.arrays ? "arrays " : "objects ") << tc.depth << " " << r.body;
    EXPECT_EQ(std::filesystem::is_directory(s.Root() + "/files/" + dir), tc.status == 200) << dir;
    if (tc.status != 200) {
      EXPECT_NE(r.body.find("exceeded max depth"), std::string::npos) << r.body;
    }
    ASSERT_TRUE(s.Running()) << s.Stderr().substr(0, 2000);
  }
  // A document that is all nesting, open or closed.
  for (const std::string& body : {std::string(100000, '['), nested(true, 100000), nested(false, 100000)}) {
    auto r = s.Request("POST", "/v1/fs/dirs", {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 400) << body.substr(0, 20);
    ASSERT_TRUE(s.Running()) << s.Stderr().substr(0, 2000);
  }
  EXPECT_EQ(s.Request("OPTIONS", "/v1/settings/health").status, 200);
}

}  // namespace
