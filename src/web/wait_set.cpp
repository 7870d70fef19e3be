#include "src/web/wait_set.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory_resource>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace web {

namespace {

// The epoll tag of the stop eventfd; a connection's tag is its sequence
// number, which never comes back and never reaches all ones. A worker that
// got an event claims the connection by its number, so an event of a
// connection the timer closed meanwhile finds nothing.
constexpr uint64_t kStopTag = ~uint64_t{0};

// Locks of their own for parts of the registry, so that workers arming and
// claiming connections seldom meet.
constexpr size_t kShards = 16;

}  // namespace

struct WaitSet::State {
  struct Entry {
    std::unique_ptr<Waiter> w;
    Clock::time_point deadline;
    Clock::time_point trim_at;
    bool trimmed = false;
  };
  struct Expiry {
    Clock::time_point at;
    uint64_t seq;
    bool operator>(const Expiry& o) const { return at > o.at; }
  };
  struct alignas(64) Shard {
    std::mutex mu;
    // The entries' memory, in blocks of its own: taken from the heap one
    // by one among the buffers that waiting connections give back, each
    // entry kept a page from being returned to the system.
    std::pmr::unsynchronized_pool_resource pool;
    std::pmr::unordered_map<uint64_t, Entry> held{&pool};
    // Soonest first: each connection's trim time, then its deadline.
    // Entries of connections gone already are skipped, and dropped in one
    // go when they outnumber the rest.
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<>> expiries;

    void CompactLocked() {
      std::vector<Expiry> live;
      live.reserve(held.size());
      for (const auto& [seq, e] : held) {
        if (!e.trimmed) {
          live.push_back({e.deadline < e.trim_at ? e.deadline : e.trim_at, seq});
        } else if (e.deadline != kNoDeadline) {
          live.push_back({e.deadline, seq});
        }
      }
      expiries = decltype(expiries)(std::greater<>(), std::move(live));
    }
  };

  int ep = -1;
  int stop_fd = -1;
  std::atomic<bool> stopped{false};
  std::atomic<uint64_t> next_seq{0};
  std::array<Shard, kShards> shards;

  // The timer thread: sleeps until the soonest expiry it knows of. A Wait
  // whose expiry comes sooner wakes it; `scanning` makes every Wait during
  // a look wake it, so that none is missed.
  std::mutex tmu;
  std::condition_variable tcv;
  std::atomic<int64_t> timer_next{INT64_MAX};  // Clock ticks; INT64_MIN: looking
  bool dirty = false;
  std::once_flag timer_once;
  std::thread timer;

  Shard& ShardOf(uint64_t seq) { return shards[seq % kShards]; }
  void StartTimer();
  void RunTimer();
  void Poke(Clock::time_point at) {
    const int64_t next = timer_next.load();
    if (next != INT64_MIN && at.time_since_epoch().count() >= next) return;
    std::lock_guard<std::mutex> lk(tmu);
    dirty = true;
    tcv.notify_one();
  }
};

WaitSet::WaitSet() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.ep = ::epoll_create1(EPOLL_CLOEXEC);
  s.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  struct epoll_event ev{};
  ev.events = EPOLLIN;  // level-triggered and never read: wakes every waiter once stopped
  ev.data.u64 = kStopTag;
  if (s.ep < 0 || s.stop_fd < 0 || ::epoll_ctl(s.ep, EPOLL_CTL_ADD, s.stop_fd, &ev) != 0) {
    s.stopped = true;
  }
}

WaitSet::~WaitSet() {
  Stop();
  State& s = *state_;
  if (s.timer.joinable()) s.timer.join();
  if (s.ep >= 0) ::close(s.ep);
  if (s.stop_fd >= 0) ::close(s.stop_fd);
}

void WaitSet::State::StartTimer() {
  try {
    timer = std::thread([this] { RunTimer(); });
  } catch (const std::system_error&) {
    // No timer: connections still come back for their requests, but the
    // idle ones are neither trimmed nor closed. Nothing better to do.
  }
}

void WaitSet::State::RunTimer() {
  std::vector<std::unique_ptr<Waiter>> closing;
  for (;;) {
    // Every Wait from here on wakes the timer (any expiry is sooner than
    // this), so none pushed during the look below is missed.
    timer_next.store(INT64_MIN);
    {
      std::lock_guard<std::mutex> lk(tmu);
      dirty = false;
    }
    const auto now = Clock::now();
    Clock::time_point soonest = Clock::time_point::max();
    for (Shard& sh : shards) {
      std::lock_guard<std::mutex> lk(sh.mu);
      while (!sh.expiries.empty() && sh.expiries.top().at <= now) {
        const Expiry x = sh.expiries.top();
        sh.expiries.pop();
        auto it = sh.held.find(x.seq);
        if (it == sh.held.end()) continue;
        Entry& e = it->second;
        if (e.deadline <= now) {
          closing.push_back(std::move(e.w));
          sh.held.erase(it);
          continue;
        }
        if (!e.trimmed) {
          e.w->Trim();
          e.trimmed = true;
          if (e.deadline != kNoDeadline) sh.expiries.push({e.deadline, x.seq});
        }
      }
      if (!sh.expiries.empty() && sh.expiries.top().at < soonest) soonest = sh.expiries.top().at;
    }
    closing.clear();  // closes them, outside the locks
    std::unique_lock<std::mutex> lk(tmu);
    if (stopped.load()) return;
    if (dirty) continue;
    timer_next.store(soonest.time_since_epoch().count());
    if (soonest == Clock::time_point::max()) {
      tcv.wait(lk, [&] { return dirty || stopped.load(); });
    } else {
      tcv.wait_until(lk, soonest, [&] { return dirty || stopped.load(); });
    }
    if (stopped.load()) return;
  }
}

bool WaitSet::Wait(std::unique_ptr<Waiter>& w, Clock::time_point deadline) {
  State& s = *state_;
  if (s.stopped.load()) return false;
  std::call_once(s.timer_once, [&s] { s.StartTimer(); });
  const uint64_t seq = s.next_seq.fetch_add(1, std::memory_order_relaxed);
  State::Shard& sh = s.ShardOf(seq);
  const auto now = Clock::now();
  const Clock::time_point trim_at = now + std::chrono::milliseconds(kTrimAfterMs);
  const Clock::time_point at = deadline < trim_at ? deadline : trim_at;
  {
    std::lock_guard<std::mutex> lk(sh.mu);
    // Checked under the lock: Stop sweeps each shard after setting it.
    if (s.stopped.load()) return false;
    struct epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = seq;
    Waiter* raw = w.get();
    // Armed under the lock: the timer cannot close the socket before.
    auto [it, fresh] = sh.held.try_emplace(seq);
    it->second.w = std::move(w);
    it->second.deadline = deadline;
    it->second.trim_at = trim_at;
    if (::epoll_ctl(s.ep, raw->in_epoll_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, raw->Fd(), &ev) != 0) {
      w = std::move(it->second.w);
      sh.held.erase(it);
      return false;
    }
    raw->in_epoll_ = true;
    if (sh.expiries.size() > 2 * sh.held.size() + 64) sh.CompactLocked();
    sh.expiries.push({at, seq});
  }
  s.Poke(at);
  return true;
}

void WaitSet::Start() {
  State& s = *state_;
  if (s.stopped.load()) return;
  std::call_once(s.timer_once, [&s] { s.StartTimer(); });
}

WaitSet::Got WaitSet::Next(int timeout_ms, std::unique_ptr<Waiter>& out) {
  State& s = *state_;
  if (s.stopped.load()) return Got::kStopped;
  struct epoll_event ev;
  int n = ::epoll_wait(s.ep, &ev, 1, timeout_ms);
  if (n < 0) return errno == EINTR ? Got::kNothing : Got::kStopped;
  if (n == 0) return Got::kTimeout;
  if (ev.data.u64 == kStopTag) return Got::kStopped;
  const uint64_t seq = ev.data.u64;
  State::Shard& sh = s.ShardOf(seq);
  std::lock_guard<std::mutex> lk(sh.mu);
  auto it = sh.held.find(seq);
  if (it == sh.held.end()) return Got::kNothing;
  out = std::move(it->second.w);
  sh.held.erase(it);
  return Got::kConn;
}

void WaitSet::Stop() {
  State& s = *state_;
  if (s.stopped.exchange(true)) return;
  std::vector<std::unique_ptr<Waiter>> rest;
  for (State::Shard& sh : s.shards) {
    std::lock_guard<std::mutex> lk(sh.mu);
    for (auto& [seq, e] : sh.held) rest.push_back(std::move(e.w));
    sh.held.clear();
  }
  rest.clear();  // closes them
  if (s.stop_fd >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(s.stop_fd, &one, sizeof one);
  }
  {
    std::lock_guard<std::mutex> lk(s.tmu);
    s.tcv.notify_all();
  }
}

bool WaitSet::Stopped() const { return state_->stopped.load(); }

size_t WaitSet::Held() const {
  size_t n = 0;
  for (State::Shard& sh : state_->shards) {
    std::lock_guard<std::mutex> lk(sh.mu);
    n += sh.held.size();
  }
  return n;
}

}  // namespace web
