// The cache of open files against the real server: more distinct files than
// it holds, downloaded and uploaded within one lifetime of its entries, must
// never make a request fail, and the server's descriptors stay bounded.
#include <dirent.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using testsupport::Response;

namespace {

// The default limit lets the cache hold 129 files for 60 seconds; every
// test below goes well past that within a few seconds.
constexpr int kCacheHolds = 129;
constexpr int kFiles = 200;

std::string contentOf(int i) { return "file " + std::to_string(i) + " " + std::string(size_t(i % 7) * 100, 'x'); }

int countFds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// A request that failed, for the report.
std::string describe(const std::string& what, const Response& r) {
  return what + ": " + std::to_string(r.status) + " " + r.body + r.error;
}

class CacheIT : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ServerOptions o;
    o.config = R"({"users":{"enableAuth":false}})";
    o.env = {{"TOKENSECRET", "it-cache-secret"}};
    ASSERT_TRUE(ts_.Start(o)) << ts_.LastError();
    files_ = stdfs::path(ts_.Root()) / "files";
    ASSERT_TRUE(stdfs::is_directory(files_));
  }

  // One client's requests over its own keep-alive connection.
  struct Client {
    explicit Client(int port) : port(port), conn(std::make_unique<testsupport::Connection>(port)) {}
    Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
      testsupport::Headers h;
      if (!body.empty()) h.emplace_back("Content-Type", "application/json");
      Response r = conn->Request(method, target, h, body, 30000);
      if (r.status == 0) {  // the server closed the connection: once more on a new one
        conn = std::make_unique<testsupport::Connection>(port);
        r = conn->Request(method, target, h, body, 30000);
      }
      return r;
    }
    Response Download(const std::string& fp) { return Do("GET", "/v1/fs/files?fp=" + testsupport::UrlEncode(fp)); }
    Response Create(const std::string& path, size_t size) {
      return Do("POST", "/v1/fs/files", json::serialize(json::object{{"path", path}, {"fileSize", size}}));
    }
    Response Chunk(const std::string& path, const std::string& bytes, size_t offset) {
      return Do("PATCH", "/v1/fs/files/chunks",
                json::serialize(json::object{{"path", path}, {"content", base64::StdEncode(bytes)}, {"offset", offset}}));
    }
    int port;
    std::unique_ptr<testsupport::Connection> conn;
  };

  // Downloads `fp` and checks its bytes; "" or what went wrong.
  static std::string fetch(Client& c, const std::string& fp, const std::string& want) {
    Response r = c.Download(fp);
    if (r.status != 200) return describe("download " + fp, r);
    if (r.body != want) return "download " + fp + ": other bytes";
    return "";
  }

  // Uploads `data` to `path` in one chunk; "" or what went wrong.
  static std::string upload(Client& c, const std::string& path, const std::string& data) {
    Response r = c.Create(path, data.size());
    if (r.status != 200) return describe("create " + path, r);
    r = c.Chunk(path, data, 0);
    if (r.status != 200) return describe("chunk " + path, r);
    return "";
  }

  testsupport::TestServer ts_;
  stdfs::path files_;
};

}  // namespace

// Every download used to leave its file in the cache for the whole lifetime,
// so the 130th distinct file got "too many opened files", and so did every
// upload until the entries expired.
TEST_F(CacheIT, DownloadsOfMoreFilesThanTheCacheHoldsThenAnUpload) {
  for (int i = 0; i < kFiles; ++i) testsupport::WriteFile(files_ / ("d" + std::to_string(i)), contentOf(i));
  Client c(ts_.Port());
  std::vector<std::string> failed;
  for (int i = 0; i < kFiles; ++i) {
    std::string err = fetch(c, "d" + std::to_string(i), contentOf(i));
    if (!err.empty()) failed.push_back(err);
  }
  EXPECT_EQ(failed.size(), 0u) << "of " << kFiles << " downloads; first failure: " << (failed.empty() ? "" : failed[0]);

  const std::string data = "uploaded after the downloads";
  EXPECT_EQ(upload(c, "after/up.txt", data), "");
  EXPECT_EQ(fetch(c, "after/up.txt", data), "");
}

// Uploads in progress keep their temporary files in the cache between
// chunks. More of them than it holds all finish: the handles idle longest
// make room and are opened again for their next chunk, at its offset.
TEST_F(CacheIT, MoreUploadsInProgressThanTheCacheHolds) {
  Client c(ts_.Port());
  auto half = [](int i, int part) {
    const std::string all = contentOf(i) + " and the rest of " + std::to_string(i);
    const size_t mid = all.size() / 2;
    return part == 0 ? all.substr(0, mid) : all.substr(mid);
  };
  std::vector<std::string> failed;
  for (int i = 0; i < kFiles; ++i) {
    const std::string p = "u/" + std::to_string(i);
    Response r = c.Create(p, half(i, 0).size() + half(i, 1).size());
    if (r.status != 200) failed.push_back(describe("create " + p, r));
  }
  // First halves of all, then second halves: every handle has been pushed
  // out (or has expired) before its own file comes round again.
  for (int part = 0; part < 2; ++part) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string p = "u/" + std::to_string(i);
      Response r = c.Chunk(p, half(i, part), part == 0 ? 0 : half(i, 0).size());
      if (r.status != 200) failed.push_back(describe("chunk " + p, r));
    }
  }
  EXPECT_EQ(failed.size(), 0u) << "of " << 3 * kFiles << " requests; first failure: "
                               << (failed.empty() ? "" : failed[0]);
  int wrong = 0;
  for (int i = 0; i < kFiles; ++i) {
    wrong += testsupport::ReadFile(files_ / ("u/" + std::to_string(i))) != half(i, 0) + half(i, 1);
  }
  EXPECT_EQ(wrong, 0) << "of " << kFiles << " finished files are missing or hold other bytes";
  // The cache's limit still bounds what the server holds open.
  const int fds = countFds(ts_.Pid());
  EXPECT_GT(fds, 0);
  EXPECT_LT(fds, kCacheHolds + 40) << "open descriptors after " << kFiles << " uploads";
}

// Several clients at once, each downloading and uploading files of its own.
TEST_F(CacheIT, MixedLoadFromSeveralClients) {
  constexpr int kClients = 6;
  constexpr int kEach = 50;  // 300 downloads and 300 uploads of distinct files
  for (int i = 0; i < kClients * kEach; ++i) {
    testsupport::WriteFile(files_ / ("m" + std::to_string(i)), contentOf(i));
  }
  std::atomic<int> failures{0};
  std::vector<std::string> first(kClients);
  std::vector<std::thread> ts;
  for (int t = 0; t < kClients; ++t) {
    ts.emplace_back([&, t] {
      Client c(ts_.Port());
      for (int k = 0; k < kEach; ++k) {
        const int i = t * kEach + k;
        for (std::string err : {fetch(c, "m" + std::to_string(i), contentOf(i)),
                                upload(c, "mixed/" + std::to_string(i), contentOf(i))}) {
          if (err.empty()) continue;
          failures++;
          if (first[t].empty()) first[t] = err;
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  std::string report;
  for (const auto& f : first) {
    if (!f.empty()) report += f + "\n";
  }
  EXPECT_EQ(failures.load(), 0) << "of " << 2 * kClients * kEach << " operations; first failures:\n" << report;
  const int fds = countFds(ts_.Pid());
  EXPECT_LT(fds, kCacheHolds + 40) << "open descriptors after the load";
}
