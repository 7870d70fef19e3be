// A measured prototype of two ways to run HTTP/1.1 connections, with the
// same parsing and replies, so that a comparison shows the threading model
// and nothing else:
//
//   threads  one thread per connection blocking in recv/send (the web
//            layer's model today: src/web/http_server.cpp)
//   epoll    LOOPS event loops (one thread each, each with its own
//            SO_REUSEPORT listening socket, so the kernel spreads the
//            connections), edge-triggered, every connection's reads and
//            writes non-blocking; work that may block goes to a pool of
//            POOL threads (nice 10, below the loops) and its reply comes
//            back to the loop by eventfd.
//
// Routes: OPTIONS /v1/settings/health ({"msg":"OK"}), GET /file (FILE's
// bytes, opened, stat'ed and read for every request as a download does),
// GET /block (stands for bcrypt: ~20 ms of CPU, on the pool in the epoll
// model, on the connection's own thread in the other). Every reply carries
// a Date header made once a second.
//
//   evloop threads|epoll PORT FILE [LOOPS [POOL]]
//
// Not part of the product; bench/prototype/run.sh builds and measures it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

std::string g_file;

// "Date: ..." for this second, per thread.
std::string_view DateHeader() {
  thread_local time_t last = 0;
  thread_local char buf[64];
  thread_local size_t len = 0;
  time_t now = ::time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    len = strftime(buf, sizeof buf, "Date: %a, %d %b %Y %H:%M:%S GMT\r\n", &tm);
    last = now;
  }
  return {buf, len};
}

void AppendReply(std::string& out, int status, std::string_view type, std::string_view body) {
  out.append(status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n");
  out.append("Content-Type: ").append(type).append("\r\n");
  out.append(DateHeader());
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  out.append(body);
}

// ~20 ms of CPU, like a bcrypt of cost 10: a fixed amount of work
// (g_burn rounds, measured at start-up), not a span of time, so that
// threads sharing a core each take longer.
long g_burn = 0;

double Burn(long rounds) {
  double x = 0;
  for (long i = 0; i < rounds; ++i) x += std::sqrt(double(i % 1000) + x);
  return x;
}

void CalibrateBurn() {
  auto t0 = std::chrono::steady_clock::now();
  volatile double sink = Burn(1000000);
  (void)sink;
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  g_burn = long(1000000 * 20 / std::max(ms, 0.001));
}

std::string BurnCpu() { return std::to_string(static_cast<long>(Burn(g_burn)) % 10); }

std::string ReadFileBody() {
  int fd = ::open(g_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st;
  std::string out;
  if (::fstat(fd, &st) == 0 && st.st_size < (1 << 20)) {
    out.resize(size_t(st.st_size));
    ssize_t n = ::pread(fd, out.data(), out.size(), 0);
    out.resize(n > 0 ? size_t(n) : 0);
  }
  ::close(fd);
  return out;
}

enum class Route { Health, File, Block, NotFound };

// One request's head from `in` starting at `off`: its end (past CRLFCRLF)
// and route; 0 when the head is not complete yet.
size_t ParseHead(std::string_view in, Route& route) {
  size_t end = in.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  std::string_view line = in.substr(0, in.find("\r\n"));
  if (line.rfind("OPTIONS /v1/settings/health ", 0) == 0)
    route = Route::Health;
  else if (line.rfind("GET /file ", 0) == 0)
    route = Route::File;
  else if (line.rfind("GET /block ", 0) == 0)
    route = Route::Block;
  else
    route = Route::NotFound;
  return end + 4;
}

void Respond(std::string& out, Route r) {
  switch (r) {
    case Route::Health: AppendReply(out, 200, "application/json; charset=utf-8", "{\"msg\":\"OK\"}"); break;
    case Route::File: AppendReply(out, 200, "text/plain; charset=utf-8", ReadFileBody()); break;
    case Route::Block: AppendReply(out, 200, "text/plain", BurnCpu()); break;
    case Route::NotFound: AppendReply(out, 404, "text/plain", "404 page not found"); break;
  }
}

int Listen(int port, bool reuseport) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (reuseport) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  return fd;
}

// ---- one thread per connection ----

void ServeBlocking(int fd) {
  std::string in, out;
  char buf[16384];
  for (;;) {
    Route r;
    size_t used = ParseHead(in, r);
    if (used == 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, size_t(n));
      continue;
    }
    in.erase(0, used);
    out.clear();
    Respond(out, r);
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) break;
  }
  ::close(fd);
}

void RunThreads(int port) {
  int lfd = Listen(port, false);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    pthread_t th;
    if (pthread_create(&th, &attr, [](void* a) -> void* {
          ServeBlocking(int(reinterpret_cast<intptr_t>(a)));
          return nullptr;
        }, reinterpret_cast<void*>(intptr_t(fd))) != 0)
      ::close(fd);
  }
}

// ---- event loops ----

struct Loop;

// Threads for work that may block; each job's result goes back to its loop.
class Pool {
 public:
  explicit Pool(int n) {
    for (int i = 0; i < n; ++i) std::thread([this] { Run(); }).detach();
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard g(mu_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    // Below the loops: blocking work that also burns CPU (bcrypt) must not
    // take the cores from the loops, whose requests are short.
    ::setpriority(PRIO_PROCESS, pid_t(::syscall(SYS_gettid)), 10);
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

struct Conn {
  int fd;
  std::string in, out;
  size_t sent = 0;
  bool busy = false;  // a job of the pool is making its reply
  bool want_out = false;
};

struct Loop {
  int ep = -1, lfd = -1, efd = -1;
  Pool* pool = nullptr;
  std::unordered_map<int, Conn> conns;
  std::mutex mu;  // finished jobs
  std::vector<std::pair<int, std::string>> done;

  void Run() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = lfd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
    ev.data.fd = efd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, efd, &ev);
    epoll_event evs[256];
    for (;;) {
      int n = ::epoll_wait(ep, evs, 256, -1);
      for (int i = 0; i < n; ++i) {
        int fd = evs[i].data.fd;
        if (fd == lfd) {
          Accept();
        } else if (fd == efd) {
          uint64_t v;
          (void)::read(efd, &v, sizeof v);
          Finished();
        } else {
          auto it = conns.find(fd);
          if (it == conns.end()) continue;
          if (evs[i].events & (EPOLLERR | EPOLLHUP)) {
            Close(it->second);
            continue;
          }
          if (evs[i].events & EPOLLOUT) {
            Flush(it->second);
            it = conns.find(fd);  // Flush may have closed it
            if (it == conns.end()) continue;
          }
          if (evs[i].events & EPOLLIN) Readable(it->second);
        }
      }
    }
  }

  void Accept() {
    for (;;) {
      int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      conns.emplace(fd, Conn{fd});
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
      ev.data.fd = fd;
      ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
  }

  void Close(Conn& c) {
    ::close(c.fd);
    conns.erase(c.fd);
  }

  void Readable(Conn& c) {
    char buf[16384];
    for (;;) {
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, size_t(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (!c.busy) Close(c);
        return;
      }
      if (errno == EAGAIN) break;
    }
    Serve(c);
  }

  // Answers the complete requests in c.in, in order; stops at one that
  // went to the pool.
  void Serve(Conn& c) {
    while (!c.busy) {
      Route r;
      size_t used = ParseHead(c.in, r);
      if (used == 0) break;
      c.in.erase(0, used);
      if (r == Route::Block) {
        c.busy = true;
        int fd = c.fd;
        pool->Post([this, fd] {
          std::string out;
          Respond(out, Route::Block);
          {
            std::lock_guard g(mu);
            done.emplace_back(fd, std::move(out));
          }
          uint64_t one = 1;
          (void)::write(efd, &one, sizeof one);
        });
        break;
      }
      Respond(c.out, r);
    }
    Flush(c);
  }

  void Finished() {
    std::vector<std::pair<int, std::string>> mine;
    {
      std::lock_guard g(mu);
      mine.swap(done);
    }
    for (auto& [fd, out] : mine) {
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      it->second.busy = false;
      it->second.out.append(out);
      Serve(it->second);
    }
  }

  void Flush(Conn& c) {
    while (c.sent < c.out.size()) {
      ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += size_t(n);
        continue;
      }
      if (n < 0 && errno == EAGAIN) {
        if (!c.want_out) {
          epoll_event ev{};
          ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
          ev.data.fd = c.fd;
          ::epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
          c.want_out = true;
        }
        return;
      }
      Close(c);
      return;
    }
    c.out.clear();
    c.sent = 0;
  }
};

void RunEpoll(int port, int loops, int pool_threads) {
  Pool* pool = new Pool(pool_threads);
  std::vector<std::thread> ts;
  for (int i = 0; i < loops; ++i) {
    auto* l = new Loop();
    l->ep = ::epoll_create1(EPOLL_CLOEXEC);
    l->lfd = Listen(port, true);
    ::fcntl(l->lfd, F_SETFL, O_NONBLOCK);
    l->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    l->pool = pool;
    ts.emplace_back([l] { l->Run(); });
  }
  for (auto& t : ts) t.join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: evloop threads|epoll PORT FILE [LOOPS [POOL]]\n");
    return 2;
  }
  std::string model = argv[1];
  int port = std::atoi(argv[2]);
  g_file = argv[3];
  cpu_set_t cpus;
  int allowed = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  int loops = argc > 4 ? std::atoi(argv[4]) : allowed;
  int pool = argc > 5 ? std::atoi(argv[5]) : 4;
  CalibrateBurn();
  if (model == "threads") RunThreads(port);
  if (model == "epoll") RunEpoll(port, loops, pool);
  return 2;
}
