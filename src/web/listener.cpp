#include "src/web/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace web {

using errors::Error;

namespace {

std::string PeerAddress(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, reinterpret_cast<const char*>(&a->sin6_addr) + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

}  // namespace

Error Listener::Open(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::New("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = -1;
  auto r = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (r.ec != std::errc() || r.ptr != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return Error::New("listen tcp " + addr + ": address " + port_text + ": invalid port");
  }
  struct addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0) return Error::New("listen tcp " + addr + ": lookup " + host + ": " + gai_strerror(gai));
  // Every interface: one dual-stack socket where the system has IPv6.
  std::vector<struct addrinfo*> order;
  for (auto* a = res; a != nullptr; a = a->ai_next) order.push_back(a);
  if (host.empty()) {
    std::stable_sort(order.begin(), order.end(),
                     [](auto* a, auto* b) { return a->ai_family == AF_INET6 && b->ai_family != AF_INET6; });
  }
  Error last = Error::New("listen tcp " + addr + ": no address");
  base::UniqueFd fd;
  for (auto* a : order) {
    fd.Reset(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) {
      last = Error::Sys("listen tcp " + addr + ": socket", "", errno);
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (a->ai_family == AF_INET6 && host.empty()) {
      ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
      last = Error::Sys("listen tcp " + addr + ": bind", "", errno);
      fd.Reset();
      continue;
    }
    if (::listen(fd.Get(), SOMAXCONN) != 0) {
      last = Error::Sys("listen tcp " + addr + ": listen", "", errno);
      fd.Reset();
      continue;
    }
    break;
  }
  ::freeaddrinfo(res);
  if (!fd) return last;
  struct sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                  : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  fd_ = std::move(fd);
  return Error();
}

Error Listener::Accept(Accepted& out) {
  int backoff_ms = 0;
  for (;;) {
    struct sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(fd_.Get(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (stopped_.load()) return Error();
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory for a moment: wait and try again.
        backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
        continue;
      }
      return Error::Sys("accept tcp", "", e);
    }
    out.fd.Reset(fd);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    out.peer = PeerAddress(ss);
    return Error();
  }
}

void Listener::Stop() {
  if (stopped_.exchange(true)) return;
  if (fd_) ::shutdown(fd_.Get(), SHUT_RDWR);
}

}  // namespace web
