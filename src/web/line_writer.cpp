#include "src/web/line_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace web {

namespace {

// What one descriptor may have waiting before Put waits for the writer.
constexpr size_t kMaxWaiting = 4u << 20;
// How long the writer gathers lines before it writes them.
constexpr int kGatherMs = 1;

// The sink's lock. Every connection thread takes it once per request, for
// the few hundred nanoseconds of an append; a plain mutex then puts a tenth
// of the putters to sleep in the kernel (a futex wait and wake each, two
// more thread switches per request). This one spins a little before it
// sleeps, which is all such a short hold needs.
class PutLock {
 public:
  PutLock() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    pthread_mutex_init(&mu_, &a);
    pthread_mutexattr_destroy(&a);
  }
  ~PutLock() { pthread_mutex_destroy(&mu_); }
  PutLock(const PutLock&) = delete;
  PutLock& operator=(const PutLock&) = delete;
  void lock() { pthread_mutex_lock(&mu_); }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace

struct LineWriter::Sink {
  int fd = -1;
  // A pipe or socket mixes a longer write with other writers' bytes, so
  // batches go out in pieces of at most PIPE_BUF bytes that end lines.
  bool in_pieces = false;
  PutLock mu;
  std::condition_variable_any cv;  // room made, bytes written
  std::string waiting;
  uint64_t put = 0;      // bytes put, in all
  uint64_t written = 0;  // bytes written (or given up), in all
  bool owned = false;    // fd is this sink's own copy

  ~Sink() {
    if (owned) ::close(fd);
  }
};

namespace {

using Sink = LineWriter::Sink;

struct Hub {
  std::mutex mu;  // the list only
  std::vector<std::shared_ptr<Sink>> sinks;
  int wake_fd = -1;
  // The writer sleeps until a line comes; the first Put that sees this
  // wakes it.
  std::atomic<bool> idle{false};
  // A Flush waits: write at once instead of gathering.
  std::atomic<bool> urgent{false};
};

Hub* g_hub = nullptr;
std::once_flag g_hub_once;
std::atomic<int> g_stop_signal{0};
int g_wake_fd = -1;  // for the signal handler

void Wake(int fd) {
  uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);
  (void)n;
}

void OnStopSignal(int sig) {
  int saved = errno;
  g_stop_signal.store(sig);
  Wake(g_wake_fd);
  errno = saved;
}

// Waits up to `ms` (-1: for good) for a wake-up and consumes it.
void WaitWake(int fd, int ms) {
  struct pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, ms);
  if (r > 0) {
    uint64_t v;
    ssize_t n = ::read(fd, &v, sizeof v);
    (void)n;
  }
}

// Writes all of `data`; when stopping, a descriptor that takes nothing for
// a second is given up.
void WriteOut(const Sink& s, std::string_view data, bool stopping) {
  while (!data.empty()) {
    size_t n = data.size();
    if (s.in_pieces && n > PIPE_BUF) {
      size_t cut = data.rfind('\n', PIPE_BUF - 1);
      if (cut == std::string_view::npos) cut = data.find('\n');  // one long line alone
      n = cut == std::string_view::npos ? data.size() : cut + 1;
    }
    std::string_view piece = data.substr(0, n);
    while (!piece.empty()) {
      ssize_t w = ::write(s.fd, piece.data(), piece.size());
      if (w >= 0) {
        piece.remove_prefix(static_cast<size_t>(w));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;  // lost, as a failed write is
      struct pollfd p{s.fd, POLLOUT, 0};
      if (::poll(&p, 1, stopping ? 1000 : 100) == 0 && stopping) return;
    }
    data.remove_prefix(n);
  }
}

// Writes what every sink has waiting; whether there was anything.
bool DrainAll(Hub& h, std::string& batch, bool stopping) {
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard<std::mutex> l(h.mu);
    sinks = h.sinks;
  }
  bool any = false;
  for (const auto& s : sinks) {
    uint64_t upto;
    {
      std::lock_guard<PutLock> l(s->mu);
      if (s->waiting.empty()) continue;
      batch.swap(s->waiting);
      upto = s->put;
    }
    s->cv.notify_all();
    any = true;
    WriteOut(*s, batch, stopping);
    batch.clear();
    // A rare flood should not stay with the process.
    if (batch.capacity() > (1u << 20)) std::string().swap(batch);
    {
      std::lock_guard<PutLock> l(s->mu);
      s->written = upto;
    }
    s->cv.notify_all();
  }
  return any;
}

bool AnyWaiting(Hub& h) {
  std::lock_guard<std::mutex> l(h.mu);
  for (const auto& s : h.sinks) {
    std::lock_guard<PutLock> sl(s->mu);
    if (!s->waiting.empty()) return true;
  }
  return false;
}

// The rest of a stop signal's default action, on the writer thread that
// the handler woke: the process ends here, as the signal would have ended
// it, not by returning through main (the one place that chooses an exit
// status otherwise).
[[noreturn]] void EndBySignal(int sig) {
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Should the signal not end the process (a runtime that keeps signals
  // to itself, as the thread checker does), the status a shell shows for
  // it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ::_exit(128 + sig);
}

void Run(Hub* h) {
  std::string batch;
  bool gather = false;
  for (;;) {
    if (gather && !h->urgent.load()) WaitWake(h->wake_fd, kGatherMs);
    h->urgent.store(false);
    bool any = DrainAll(*h, batch, false);
    if (int sig = g_stop_signal.load()) {
      DrainAll(*h, batch, true);
      EndBySignal(sig);
    }
    if (any) {
      gather = true;
      continue;
    }
    // Nothing waiting: sleep until a line (or a flush, or a stop) comes.
    h->idle.store(true);
    if (AnyWaiting(*h) || g_stop_signal.load() != 0) {
      h->idle.store(false);
      gather = false;
      continue;
    }
    WaitWake(h->wake_fd, -1);
    h->idle.store(false);
    gather = true;
  }
}

void InstallStopHandler(int sig) {
  struct sigaction old{};
  if (::sigaction(sig, nullptr, &old) != 0) return;
  // An ignored signal or one the program handles itself is left alone.
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // A second signal ends the process at once, should the output be stuck.
  sa.sa_flags = SA_RESETHAND;
#if !defined(__SANITIZE_THREAD__)
  // The thread checker runs handlers only where a call returns; a call
  // restarted in the kernel (accept) would hold the stop back for good.
  sa.sa_flags |= SA_RESTART;
#endif
  ::sigaction(sig, &sa, nullptr);
}

Hub& TheHub() {
  std::call_once(g_hub_once, [] {
    // Never destroyed: the writer runs until the process ends.
    auto* h = new Hub;
    h->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (h->wake_fd < 0) std::abort();
    g_wake_fd = h->wake_fd;
    g_hub = h;
    // The writer must not take the stop signals meant for the handler
    // only in part: it inherits a mask with none blocked.
    std::thread(Run, h).detach();
    std::atexit(FlushAllLines);
  });
  return *g_hub;
}

}  // namespace

LineWriter::LineWriter(int fd) : sink_(std::make_shared<Sink>()) {
  // A descriptor of its own: lines still waiting when the caller closes
  // `fd` must not go to whatever file takes that number next.
  sink_->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (sink_->fd < 0) sink_->fd = fd;
  else sink_->owned = true;
  struct stat st;
  if (::fstat(sink_->fd, &st) == 0) sink_->in_pieces = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
  Hub& h = TheHub();
  std::lock_guard<std::mutex> l(h.mu);
  h.sinks.push_back(sink_);
}

LineWriter::~LineWriter() {
  Flush();
  Hub& h = TheHub();
  {
    std::lock_guard<std::mutex> l(h.mu);
    for (auto it = h.sinks.begin(); it != h.sinks.end(); ++it) {
      if (*it == sink_) {
        h.sinks.erase(it);
        break;
      }
    }
  }
  // The writer may still hold the sink in a round begun before; it closes
  // the descriptor when it lets go.
}

void LineWriter::Put(std::string_view lines) {
  if (lines.empty()) return;
  Sink& s = *sink_;
  {
    std::unique_lock<PutLock> l(s.mu);
    // Bounded memory: with the descriptor stuck, requests wait as they
    // would on the write itself.
    while (s.waiting.size() > kMaxWaiting) s.cv.wait(l);
    s.waiting.append(lines.data(), lines.size());
    s.put += lines.size();
  }
  Hub& h = *g_hub;
  if (h.idle.load() && h.idle.exchange(false)) Wake(h.wake_fd);
}

void LineWriter::Flush() {
  Sink& s = *sink_;
  std::unique_lock<PutLock> l(s.mu);
  uint64_t target = s.put;
  if (s.written >= target) return;
  Hub& h = *g_hub;
  h.urgent.store(true);
  Wake(h.wake_fd);
  s.cv.wait_for(l, std::chrono::seconds(2), [&] { return s.written >= target; });
}

void FlushLinesOnStopSignals() {
  // The writer first: the handler only tells it, and it ends the process.
  TheHub();
  InstallStopHandler(SIGTERM);
  InstallStopHandler(SIGINT);
}

void FlushAllLines() {
  if (g_hub == nullptr) return;
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::lock_guard<std::mutex> l(g_hub->mu);
    sinks = g_hub->sinks;
  }
  for (const auto& s : sinks) {
    std::unique_lock<PutLock> l(s->mu);
    uint64_t target = s->put;
    if (s->written >= target) continue;
    g_hub->urgent.store(true);
    Wake(g_hub->wake_fd);
    s->cv.wait_for(l, std::chrono::seconds(2), [&] { return s->written >= target; });
  }
}

}  // namespace web
