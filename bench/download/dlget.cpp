// A lean download client for the download benchmark, so that the figures
// measure the servers rather than the client: the body is discarded in the
// kernel (recv with MSG_TRUNC), not copied out and written to /dev/null
// the way curl does, which costs more CPU than either server spends.
//
//   dlget PORT TARGET [RANGE]        one GET on a fresh connection
//   dlget -p N PORT TARGET [RANGE]   N such GETs at once, one thread each
//   dlget -c ...                     copy the body into a buffer instead
// Prints "STATUS BYTES SECONDS" (body bytes of all replies, wall-clock
// seconds from the first connect to the last byte); exits 1 on a failure,
// a reply without Content-Length or a body of another length.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool copyBody = false;

struct result {
  int status = 0;
  long long body = 0;
  std::string err;
};

// Case-insensitive search for a header's value in the header block.
bool headerValue(const std::string& head, const char* name, std::string& out) {
  size_t n = std::strlen(name);
  size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    size_t line = at + 2;
    size_t end = head.find("\r\n", line);
    if (end == std::string::npos || end == line) break;
    if (end - line > n && head[line + n] == ':' && strncasecmp(head.data() + line, name, n) == 0) {
      size_t v = line + n + 1;
      while (v < end && (head[v] == ' ' || head[v] == '\t')) ++v;
      out = head.substr(v, end - v);
      return true;
    }
    at = end;
  }
  return false;
}

result fetch(int port, const std::string& target, const std::string& range) {
  result r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, 0, "socket"};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {0, 0, "connect"};
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: " + range + "\r\n";
  req += "\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {0, 0, "send"};
  }
  // The header block, then whatever of the body came with it.
  std::string head;
  char buf[1 << 16];
  size_t end;
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) {
      ::close(fd);
      return {0, 0, "reply ended inside the headers"};
    }
    head.append(buf, static_cast<size_t>(k));
    end = head.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (head.size() > (1 << 16)) {
      ::close(fd);
      return {0, 0, "header block too long"};
    }
  }
  r.status = std::atoi(head.c_str() + 9);
  std::string cl;
  if (!headerValue(head.substr(0, end + 2), "Content-Length", cl)) {
    ::close(fd);
    return {r.status, 0, "no Content-Length"};
  }
  const long long want = std::atoll(cl.c_str());
  long long got = static_cast<long long>(head.size() - end - 4);
  static thread_local std::vector<char> sink(1 << 20);
  while (got < want) {
    size_t n = static_cast<size_t>(std::min<long long>(want - got, static_cast<long long>(sink.size())));
    ssize_t k = ::recv(fd, sink.data(), n, copyBody ? 0 : MSG_TRUNC);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += k;
  }
  ::close(fd);
  r.body = got;
  if (got != want) r.err = "body of " + std::to_string(got) + " bytes, Content-Length " + cl;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int par = 1;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "-c") == 0) {
      copyBody = true;
    } else if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
      par = std::atoi(argv[++i]);
    } else {
      break;
    }
  }
  if (argc - i < 2 || par < 1) {
    std::fprintf(stderr, "usage: dlget [-c] [-p N] PORT TARGET [RANGE]\n");
    return 2;
  }
  const int port = std::atoi(argv[i]);
  const std::string target = argv[i + 1];
  const std::string range = argc - i > 2 ? argv[i + 2] : "";

  std::vector<result> rs(static_cast<size_t>(par));
  auto t0 = std::chrono::steady_clock::now();
  if (par == 1) {
    rs[0] = fetch(port, target, range);
  } else {
    std::vector<std::thread> ts;
    for (int k = 0; k < par; ++k) ts.emplace_back([&, k] { rs[static_cast<size_t>(k)] = fetch(port, target, range); });
    for (auto& t : ts) t.join();
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long long total = 0;
  for (const auto& r : rs) {
    if (!r.err.empty()) {
      std::fprintf(stderr, "dlget: %s (status %d)\n", r.err.c_str(), r.status);
      return 1;
    }
    if (r.status != rs[0].status) {
      std::fprintf(stderr, "dlget: statuses differ: %d and %d\n", rs[0].status, r.status);
      return 1;
    }
    total += r.body;
  }
  std::printf("%d %lld %.6f\n", rs[0].status, total, secs);
  return 0;
}
