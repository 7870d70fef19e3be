// Request bodies against the real server: access control decides before a
// body is read, each route takes a body up to its limit and answers 413 past
// it, and the process's memory stays bounded whatever clients send.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Connection;
using testsupport::ErrorOf;
using testsupport::Response;
using testsupport::ServerOptions;
using testsupport::TestServer;

constexpr size_t kMiB = size_t{1} << 20;
constexpr const char* kPwd = "it-limits-pwd";
constexpr const char* kTooLarge = "http: request body too large";

// A "Name:   123 kB" line of /proc/PID/status, in bytes (0 when absent).
size_t StatusBytes(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) != 0) continue;
    std::istringstream fields(line.substr(name.size() + 1));
    size_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

// The real binary with authentication on, signed in as the administrator.
// The read timeout is long, so that a body is never cut off by it: what
// bounds memory here has to be the limits.
class Server {
 public:
  std::string Start() {
    ServerOptions o;
    o.config = R"({"server":{"readTimeout":60000},"users":{"enableAuth":true}})";
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}, {"TOKENSECRET", "it-limits-secret"}};
    if (!ts_.Start(o)) return ts_.LastError();
    Response r = ts_.Request("POST", "/v1/users/login", {}, std::string(R"({"user":"admin","pwd":")") + kPwd + "\"}");
    if (r.status != 200) return "login failed: " + std::to_string(r.status) + " " + r.body;
    const std::string sc = r.Header("Set-Cookie");
    cookie_ = sc.substr(0, sc.find(';'));
    return "";
  }
  TestServer& ts() { return ts_; }
  int port() const { return ts_.Port(); }
  const std::string& cookie() const { return cookie_; }

 private:
  TestServer ts_;
  std::string cookie_;
};

// One request whose body is `size` bytes of a JSON object with one long
// text member, sent in pieces of `piece` (in chunks of that size when
// chunked) on its own thread, so that the reply can be read while the body
// is still going out. The sending stops when the server closes.
struct BodyRequest {
  const char* method;
  const char* target;
  bool cookie;
  bool chunked;
};

class BodySender {
 public:
  BodySender(Connection& c, const BodyRequest& req, const std::string& cookie, size_t size, const std::string& piece)
      : th_([&c, req, cookie, size, &piece] {
          // A server that neither reads nor closes must not hold the test.
          timeval tv{20, 0};
          ::setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
          std::string head = std::string(req.method) + " " + req.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
          if (req.cookie) head += "Cookie: " + cookie + "\r\n";
          head += "Content-Type: application/json\r\n";
          head += req.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                              : "Content-Length: " + std::to_string(size) + "\r\n";
          const std::string open = "{\"user\":\"", close = "\"}";
          auto frame = [&](std::string_view data) {
            if (!req.chunked) return c.SendRaw(data);
            char line[32];
            std::snprintf(line, sizeof line, "%zx\r\n", data.size());
            return c.SendRaw(line) && c.SendRaw(data) && c.SendRaw("\r\n");
          };
          if (!c.SendRaw(head + "\r\n") || !frame(open)) return;
          for (size_t left = size - open.size() - close.size(); left > 0;) {
            const size_t n = std::min(left, piece.size());
            if (!frame(std::string_view(piece).substr(0, n))) return;
            left -= n;
          }
          if (frame(close) && req.chunked) (void)c.SendRaw("0\r\n\r\n");
        }) {}
  ~BodySender() { th_.join(); }

 private:
  std::thread th_;
};

// Many clients at once send bodies of hundreds of megabytes, before sign-in
// (to the login route, and to an unknown path that access control refuses)
// and after it (to JSON routes), in both framings. None of these bodies is
// ever wanted whole, so the server's peak memory stays within a small
// bound over its idle size instead of growing with what was sent.
TEST(BodyLimitsIT, OversizedBodiesLeaveMemoryBounded) {
  Server s;
  ASSERT_EQ(s.Start(), "");
  const BodyRequest floods[] = {
      {"POST", "/v1/users/login", false, false},
      {"POST", "/v1/users/login", false, true},
      {"POST", "/v1/nothing", false, false},
      {"POST", "/v1/fs/dirs", true, false},
      {"POST", "/v1/fs/dirs", true, true},
      {"PATCH", "/v1/fs/files/chunks", true, false},
  };
  constexpr int kPerKind = 2;
  constexpr size_t kBody = 192 * kMiB;
  // The sanitizers' own bookkeeping adds to every allocation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr size_t kBound = 128 * kMiB;
#else
  constexpr size_t kBound = 64 * kMiB;
#endif
  // Chunks far below the limits, so that a chunked body is read up to its
  // route's limit before it is refused.
  const std::string piece(64 << 10, 'a');
  const size_t idle = StatusBytes(s.ts().Pid(), "VmRSS");
  ASSERT_GT(idle, 0u);
  {
    std::vector<std::unique_ptr<Connection>> conns;
    std::vector<std::unique_ptr<BodySender>> senders;
    for (const BodyRequest& f : floods) {
      for (int i = 0; i < kPerKind; ++i) {
        conns.push_back(std::make_unique<Connection>(s.port()));
        ASSERT_TRUE(conns.back()->Connected());
        senders.push_back(std::make_unique<BodySender>(*conns.back(), f, s.cookie(), kBody, piece));
      }
    }
    // Each is answered (or closed) while it is still sending.
    for (auto& c : conns) (void)c->ReadResponse("POST", 60000);
    senders.clear();
  }
  const size_t peak = StatusBytes(s.ts().Pid(), "VmHWM");
  std::printf("peak resident size %.1f MiB, idle %.1f MiB\n", double(peak) / kMiB, double(idle) / kMiB);
  EXPECT_LT(peak - std::min(peak, idle), kBound)
      << "peak resident size " << peak / kMiB << " MiB, idle " << idle / kMiB << " MiB, after "
      << std::size(floods) * kPerKind << " bodies of " << kBody / kMiB << " MiB";
  EXPECT_EQ(s.ts().Request("OPTIONS", "/v1/settings/health").status, 200);
  EXPECT_TRUE(s.ts().Running());
}

// A body over its route's limit is refused with 413 in the error envelope,
// without being read; access control still comes first; a body at the
// limit is taken.
TEST(BodyLimitsIT, BodiesOverTheRouteLimitGet413) {
  Server s;
  ASSERT_EQ(s.Start(), "");
  struct Case {
    const char* name;
    BodyRequest req;
    size_t size;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"login, one byte over 1 MiB", {"POST", "/v1/users/login", false, false}, kMiB + 1, 413, kTooLarge},
      {"login, chunked, over 1 MiB", {"POST", "/v1/users/login", false, true}, 2 * kMiB, 413, kTooLarge},
      {"folder, one byte over 1 MiB", {"POST", "/v1/fs/dirs", true, false}, kMiB + 1, 413, kTooLarge},
      {"password, over 1 MiB", {"PATCH", "/v1/users/pwd", true, false}, 3 * kMiB, 413, kTooLarge},
      {"chunk, one byte over 16 MiB", {"PATCH", "/v1/fs/files/chunks", true, false}, 16 * kMiB + 1, 413, kTooLarge},
      {"chunk, chunked, over 16 MiB", {"PATCH", "/v1/fs/files/chunks", true, true}, 17 * kMiB, 413, kTooLarge},
      {"folder without a cookie", {"POST", "/v1/fs/dirs", false, false}, 2 * kMiB, 401,
       "http: named cookie not present"},
  };
  const std::string piece(64 << 10, 'a');
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection c(s.port());
    ASSERT_TRUE(c.Connected());
    Response r;
    {
      BodySender sender(c, tc.req, s.cookie(), tc.size, piece);
      r = c.ReadResponse(tc.req.method, 20000);
    }
    EXPECT_EQ(r.status, tc.status) << r.error << " " << r.body.substr(0, 200);
    EXPECT_EQ(ErrorOf(r), tc.error);
    // The rest of the body was not read: the connection cannot go on.
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  EXPECT_TRUE(s.ts().WaitForStdout(std::string("Error #01: ") + kTooLarge));

  // Exactly at the limit: the folder is made (the padding member is ignored).
  std::string body = R"({"path":"at-limit","pad":")";
  body += std::string(kMiB - body.size() - 2, 'p') + "\"}";
  ASSERT_EQ(body.size(), kMiB);
  Response r = s.ts().Request("POST", "/v1/fs/dirs", {{"Cookie", s.cookie()}, {"Content-Type", "application/json"}},
                              body);
  EXPECT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_TRUE(std::filesystem::is_directory(s.ts().Root() + "/files/at-limit"));
}

// The largest chunk the browser client sends (8 MiB, about 10.7 MiB in
// base64 and JSON) is taken as before, on a connection that goes on; so is
// a refused request's small body, skipped so that the next request on the
// connection is read from where it ends.
TEST(BodyLimitsIT, LargestClientChunkAndSkippedSmallBodies) {
  Server s;
  ASSERT_EQ(s.Start(), "");
  const size_t kChunk = 8 * kMiB;
  std::string data(kChunk, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  const testsupport::Headers auth = {{"Cookie", s.cookie()}, {"Content-Type", "application/json"}};
  Connection c(s.port());
  Response r = c.Request("POST", "/v1/fs/files", auth, R"({"path":"big.bin","fileSize":)" + std::to_string(kChunk) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string chunk =
      R"({"path":"big.bin","content":")" + base64::StdEncode(data) + R"(","offset":0})";
  r = c.Request("PATCH", "/v1/fs/files/chunks", auth, chunk, 30000);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 200);
  EXPECT_TRUE(testsupport::ReadFile(s.ts().Root() + "/files/big.bin") == data);
  EXPECT_EQ(c.Request("OPTIONS", "/v1/settings/health").status, 200);

  // Refused before their bodies were read, pipelined with what follows.
  Connection k(s.port());
  const std::string small(1000, 's');
  ASSERT_TRUE(k.SendRaw(testsupport::FormatRequest("POST", "/v1/nothing", {}, small) +
                        testsupport::FormatRequest("PATCH", "/v1/fs/files/chunks", {}, small) +
                        testsupport::FormatRequest("OPTIONS", "/v1/settings/health")));
  EXPECT_EQ(k.ReadResponse("POST").status, 401);
  EXPECT_EQ(k.ReadResponse("PATCH").status, 401);
  r = k.ReadResponse("OPTIONS");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
}

}  // namespace
