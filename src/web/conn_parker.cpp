#include "src/web/conn_parker.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory_resource>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

namespace {

// The epoll tag of the wake-up eventfd; a connection's tag is its sequence
// number and descriptor, never all ones.
constexpr uint64_t kWakeTag = ~uint64_t{0};

uint64_t Tag(uint32_t seq, int fd) { return (uint64_t{seq} << 32) | static_cast<uint32_t>(fd); }

// Milliseconds for epoll_wait: -1 without a deadline, 0 when passed.
int WaitMs(Clock::time_point deadline) {
  if (deadline == kNoDeadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1000000000 ? 1000000000 : static_cast<int>(left) + 1;
}

}  // namespace

struct ConnParker::State {
  explicit State(Resume r) : resume(std::move(r)) {}
  ~State() {
    if (ep >= 0) ::close(ep);
    if (wake >= 0) ::close(wake);
  }

  struct Entry {
    ParkedConn conn;
    uint32_t seq;
    Clock::time_point deadline;
  };
  struct Expiry {
    Clock::time_point at;
    int fd;
    uint32_t seq;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };

  const Resume resume;
  mutable std::mutex mu;
  bool stopped = false;
  bool started = false;
  int ep = -1;
  int wake = -1;
  std::thread thread;
  uint32_t next_seq = 0;
  // The entries' memory, in blocks of its own: allocated from the heap one
  // by one, each while the threads that parked left their buffers free
  // around it, the entries of thousands of connections kept a page each
  // from being given back (a third of the server's memory then).
  std::pmr::unsynchronized_pool_resource pool;
  // By descriptor; an entry's sequence number tells a connection from a
  // later one on the same descriptor number.
  std::pmr::unordered_map<int, Entry> held{&pool};
  // Soonest first; entries of connections gone already are skipped, and
  // dropped in one go when they outnumber the rest (a long read timeout and
  // a client that goes quiet between requests would pile them up).
  std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries;

  void CompactLocked() {
    std::vector<Expiry> live;
    live.reserve(held.size());
    for (const auto& [fd, e] : held) {
      if (e.deadline != kNoDeadline) live.push_back({e.deadline, fd, e.seq});
    }
    expiries = decltype(expiries)(std::greater<>(), std::move(live));
  }

  bool StartLocked(const std::shared_ptr<State>& self);
  void Wake() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake, &one, sizeof one);
  }
  // Takes the entry of `fd` if it is still the one numbered `seq`.
  bool TakeLocked(int fd, uint32_t seq, ParkedConn& out) {
    auto it = held.find(fd);
    if (it == held.end() || it->second.seq != seq) return false;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    out = std::move(it->second.conn);
    held.erase(it);
    return true;
  }
  void Run();
};

bool ConnParker::State::StartLocked(const std::shared_ptr<State>& self) {
  ep = ::epoll_create1(EPOLL_CLOEXEC);
  wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ep < 0 || wake < 0) return false;
  struct epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeTag;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &ev) != 0) return false;
  try {
    // The thread keeps the state alive, so that it may outlive its parker.
    thread = std::thread([self] { self->Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  started = true;
  return true;
}

void ConnParker::State::Run() {
  std::vector<struct epoll_event> events(256);
  std::vector<ParkedConn> ready;
  std::vector<base::UniqueFd> expired;
  for (;;) {
    int wait_ms;
    {
      std::lock_guard<std::mutex> lk(mu);
      if (stopped) break;
      wait_ms = expiries.empty() ? -1 : WaitMs(expiries.top().at);
    }
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), wait_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      n = 0;  // cannot happen with a valid epoll; the expiries still run
    }
    {
      std::lock_guard<std::mutex> lk(mu);
      for (int i = 0; i < n; ++i) {
        const uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          uint64_t count;
          [[maybe_unused]] ssize_t r = ::read(wake, &count, sizeof count);
          continue;
        }
        ParkedConn c;
        if (TakeLocked(static_cast<int>(tag & 0xffffffffu), static_cast<uint32_t>(tag >> 32), c)) {
          ready.push_back(std::move(c));
        }
      }
      const auto now = Clock::now();
      while (!expiries.empty() && expiries.top().at <= now) {
        const Expiry x = expiries.top();
        expiries.pop();
        ParkedConn c;
        if (TakeLocked(x.fd, x.seq, c)) expired.push_back(std::move(c.fd));
      }
      if (stopped) break;
    }
    for (auto& c : ready) resume(std::move(c));
    ready.clear();
    expired.clear();  // closes them, outside the lock
  }
  // Stopped: every connection still held closes with its entry.
  {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& [fd, e] : held) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    held.clear();
  }
  ready.clear();
}

ConnParker::ConnParker(Resume resume) : state_(std::make_shared<State>(std::move(resume))) {}

ConnParker::~ConnParker() { Stop(); }

bool ConnParker::Park(ParkedConn& c, Clock::time_point deadline) {
  State& s = *state_;
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.stopped) return false;
  if (!s.started && !s.StartLocked(state_)) {
    // Nothing to run the watch: refuse this and every later one.
    s.stopped = true;
    return false;
  }
  const int fd = c.fd.Get();
  const uint32_t seq = s.next_seq++;
  auto [it, fresh] = s.held.try_emplace(fd);
  if (!fresh) return false;  // a descriptor held twice: a fault, keep out of it
  struct epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = Tag(seq, fd);
  it->second.seq = seq;
  if (::epoll_ctl(s.ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
    s.held.erase(it);
    return false;
  }
  it->second.conn = std::move(c);
  it->second.deadline = deadline;
  if (s.expiries.size() > 2 * s.held.size() + 64) s.CompactLocked();
  if (deadline != kNoDeadline) {
    // The thread sleeps until the soonest deadline it knew of.
    const bool sooner = s.expiries.empty() || deadline < s.expiries.top().at;
    s.expiries.push({deadline, fd, seq});
    if (sooner) s.Wake();
  }
  return true;
}

void ConnParker::Stop() {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.stopped && !s.thread.joinable()) return;
    s.stopped = true;
    if (!s.started) return;
  }
  s.Wake();
  if (s.thread.joinable()) {
    if (s.thread.get_id() == std::this_thread::get_id()) {
      s.thread.detach();
    } else {
      s.thread.join();
    }
  }
}

size_t ConnParker::Held() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->held.size();
}

}  // namespace web
