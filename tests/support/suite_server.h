// The real ferrydock process on a loopback port with a temporary storage
// root, and a small blocking HTTP/1.1 client that keeps every byte of a reply
// and can stop reading part way.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/test_server.h"

namespace it {

namespace stdfs = std::filesystem;

using testsupport::ReadFile;
using testsupport::UrlEncode;
using testsupport::WriteFile;

inline std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Response {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool complete = false;  // the whole body as announced arrived

  std::string Header(const std::string& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? "" : it->second;
  }
  bool Has(const std::string& name) const { return headers.count(lower(name)) > 0; }
};

inline int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{30, 0};  // no test waits on a silent server for ever
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Appends what arrives to `got` until it holds `want` bytes, the peer
// closes or the socket's timeout passes.
inline void recvInto(int fd, std::string& got, size_t want = std::string::npos) {
  char buf[1 << 16];
  while (got.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
}

inline std::string buildRequest(const std::string& method, const std::string& target,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body, bool hasBody) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (hasBody) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return req;
}

// Parses the status line and headers at the front of `raw`; returns the
// offset of the body or npos while the header block is incomplete.
inline size_t parseHead(const std::string& raw, Response& r) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return end;
  std::istringstream in(raw.substr(0, end));
  std::string line;
  std::getline(in, line);
  if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string v = line.substr(colon + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    r.headers.emplace(lower(line.substr(0, colon)), v);
  }
  return end + 4;
}

// One request on a fresh connection; reads until the announced length or
// the end of the connection.
inline Response Do(int port, const std::string& method, const std::string& target,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   const std::string* body = nullptr) {
  int fd = connectTo(port);
  if (fd < 0) throw std::runtime_error("connect failed");
  sendAll(fd, buildRequest(method, target, headers, body ? *body : "", body != nullptr));
  std::string raw;
  Response r;
  size_t bodyAt = std::string::npos;
  long long want = -1;
  char buf[1 << 16];
  while (true) {
    if (bodyAt != std::string::npos && want >= 0 && (long long)(raw.size() - bodyAt) >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
    if (bodyAt == std::string::npos) {
      bodyAt = parseHead(raw, r);
      if (bodyAt != std::string::npos && r.Has("content-length")) want = std::stoll(r.Header("content-length"));
      if (bodyAt != std::string::npos && (method == "HEAD" || r.status == 304 || r.status == 204)) want = 0;
    }
  }
  ::close(fd);
  if (bodyAt == std::string::npos) throw std::runtime_error("no reply head: [" + raw + "]");
  r.body = raw.substr(bodyAt);
  r.complete = want < 0 || (long long)r.body.size() == want;
  if (want >= 0 && (long long)r.body.size() > want) r.body.resize(size_t(want));
  return r;
}

inline Response Get(int port, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  return Do(port, "GET", target, headers);
}

inline Response Send(int port, const std::string& method, const std::string& target, const std::string& body) {
  return Do(port, method, target, {}, &body);
}

inline int countEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

// The server process (the shared TestServer), with authentication off so
// that every route is open. The storage root is its working directory.
class Server {
 public:
  Server() {
    testsupport::ServerOptions opts;
    opts.config = R"({"users":{"enableAuth":false}})";
    opts.env = {{"TOKENSECRET", "integration-test-secret"}};
    if (!ts_.Start(opts)) throw std::runtime_error("server did not start: " + ts_.LastError());
    root_ = ts_.Root();
  }
  ~Server() { ts_.Stop(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return ts_.Port(); }
  pid_t pid() const { return ts_.Pid(); }
  const stdfs::path& root() const { return root_; }
  stdfs::path files() const { return root_ / "files"; }
  std::string Stdout() const { return ts_.Stdout(); }

  int Threads() const { return countEntries("/proc/" + std::to_string(pid()) + "/task"); }
  int Fds() const { return countEntries("/proc/" + std::to_string(pid()) + "/fd"); }

 private:
  testsupport::TestServer ts_;
  stdfs::path root_;
};

// One server for all the tests of a suite.
class SuiteServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = new Server(); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  static int port() { return srv_->port(); }
  static stdfs::path files() { return srv_->files(); }
  // The "error" member of a JSON reply (throws when there is none).
  static std::string errorOf(const Response& r) {
    return std::string(boost::json::parse(r.body).as_object().at("error").as_string());
  }

  static inline Server* srv_ = nullptr;
};

}  // namespace it
