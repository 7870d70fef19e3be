// The server's anonymous memory (RssAnon: heap, thread stacks, buffers)
// after bursts of work, once it has been idle a few seconds: freed memory
// goes back to the system rather than staying with the allocator's
// per-thread arenas. A memory bound with a generous wait, not a timing
// check: the figure is read again until it is under the bound or 20 seconds
// have passed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "src/base64/base64.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Connection;
using testsupport::Response;

// A field of /proc/PID/status in KiB; -1 when missing.
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

// Runs f(0) ... f(n - 1) on n threads at once.
void AtOnce(int n, const std::function<void(int)>& f) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back(f, i);
  for (auto& t : ts) t.join();
}

class MemoryAfterBurst : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator keeps freed memory on purpose";
#endif
    testsupport::ServerOptions o;
    o.config = R"({"users":{"enableAuth":false},"server":{"readTimeout":60000}})";
    o.env = {{"TOKENSECRET", "it-memory-secret"}};
    ASSERT_TRUE(srv_.Start(o)) << srv_.LastError();
    // Warm: the code paths of every burst once, so that what they load for
    // good (zone data, the client files' cache) counts in the idle figure.
    ASSERT_EQ(srv_.Request("OPTIONS", "/v1/settings/health").status, 200);
    ASSERT_EQ(srv_.Request("GET", "/v1/fs/dirs?dp=/").status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    idleKiB_ = StatusKiB(srv_.Pid(), "RssAnon");
    ASSERT_GT(idleKiB_, 0);
  }

  // RssAnon once it is under `bound` KiB, or after 20 seconds.
  long SettledKiB(long bound) {
    long kib = StatusKiB(srv_.Pid(), "RssAnon");
    for (int i = 0; i < 100 && kib > bound; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kib = StatusKiB(srv_.Pid(), "RssAnon");
    }
    return kib;
  }

  testsupport::TestServer srv_;
  long idleKiB_ = 0;
};

// Each burst, one after the other in the same server: 20 listings of 10,000
// entries at once, 64 uploads at once (2 MiB each, in chunks of 1 MiB), and
// 1,000 connections opened, used and closed. Afterwards the server holds at
// most 8 MiB more than when idle before (when the allocator kept what it
// freed, it held about 20, 135 and 140 MiB more after them).
TEST_F(MemoryAfterBurst, GivenBackAfterEachBurst) {
  const std::string files = srv_.Root() + "/files";
  for (int i = 0; i < 10000; ++i) {
    testsupport::WriteFile(files + "/many/a-file-with-a-longer-name-" + std::to_string(100000 + i) + ".txt", "x");
  }
  struct Burst {
    const char* name;
    std::function<void()> run;
  } bursts[] = {
      {"20 listings of 10,000 entries",
       [&] {
         AtOnce(20, [&](int) {
           Response r = testsupport::Request(srv_.Port(), "GET", "/v1/fs/dirs?dp=/many", {{"Connection", "close"}},
                                             "", 60000);
           EXPECT_EQ(r.status, 200);
           EXPECT_GT(r.body.size(), size_t(10000 * 60));
         });
       }},
      {"64 uploads",
       [&] {
         const std::string chunk = base64::StdEncode(testsupport::RandomBytes(1 << 20, 7));
         AtOnce(64, [&](int i) {
           namespace json = boost::json;
           Connection c(srv_.Port());
           const testsupport::Headers h = {{"Content-Type", "application/json"}};
           const std::string path = "/up/file-" + std::to_string(i) + ".bin";
           Response r = c.Request("POST", "/v1/fs/files",
                                  h, json::serialize(json::object{{"path", path}, {"fileSize", 2 << 20}}), 60000);
           ASSERT_EQ(r.status, 200) << r.body;
           for (int64_t off = 0; off < (2 << 20); off += 1 << 20) {
             r = c.Request("PATCH", "/v1/fs/files/chunks", h,
                           json::serialize(json::object{{"path", path}, {"content", chunk}, {"offset", off}}), 60000);
             ASSERT_EQ(r.status, 200) << r.body;
           }
         });
       }},
      {"1,000 connections",
       [&] {
         std::vector<std::unique_ptr<Connection>> cs;
         for (int i = 0; i < 1000; ++i) {
           cs.push_back(std::make_unique<Connection>(srv_.Port()));
           ASSERT_TRUE(cs.back()->SendRaw("OPTIONS /v1/settings/health HTTP/1.1\r\nHost: x\r\n\r\n"));
         }
         for (auto& c : cs) EXPECT_EQ(c->ReadResponse("OPTIONS", 30000).status, 200);
         cs.clear();
       }},
  };
  for (const Burst& b : bursts) {
    b.run();
    const long bound = idleKiB_ + 8 * 1024;
    const long kib = SettledKiB(bound);
    EXPECT_LE(kib, bound) << "after " << b.name << ": RssAnon " << kib << " KiB, " << idleKiB_ << " KiB when idle";
  }
  EXPECT_EQ(srv_.Request("OPTIONS", "/v1/settings/health").status, 200);
}

// Kept-alive connections that stay open but quiet: waiting in the wait set
// they hold no thread, and after a second no input buffer, so the server is
// back near its idle memory while they are still open (a thread each held
// about 27 KiB per connection), and each still gets its next answer.
TEST_F(MemoryAfterBurst, QuietConnectionsHoldNoThreads) {
  const long idleThreads = StatusKiB(srv_.Pid(), "Threads");
  std::vector<std::unique_ptr<Connection>> cs;
  for (int i = 0; i < 900; ++i) {
    cs.push_back(std::make_unique<Connection>(srv_.Port()));
    ASSERT_TRUE(cs.back()->SendRaw("OPTIONS /v1/settings/health HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (auto& c : cs) ASSERT_EQ(c->ReadResponse("OPTIONS", 30000).status, 200);
  const long bound = idleKiB_ + 8 * 1024;
  const long kib = SettledKiB(bound);
  EXPECT_LE(kib, bound) << "900 quiet connections: RssAnon " << kib << " KiB, " << idleKiB_ << " KiB when idle";
  // The workers there before, and at most a few more the burst started.
  EXPECT_LE(StatusKiB(srv_.Pid(), "Threads"), idleThreads + 4);
  for (auto& c : cs) EXPECT_EQ(c->Request("OPTIONS", "/v1/settings/health").status, 200);
}

}  // namespace
