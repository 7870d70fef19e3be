#include "src/web/idle_trim.h"

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "src/web/body_pool.h"

namespace web {

namespace {

// The counts, spread over slots of a cache line each: one pair for the
// whole process was a line that every core fought over, three times per
// request. A thread (a connection) keeps the slot it was given; the trim
// loop sums them.
struct alignas(64) Counts {
  std::atomic<int64_t> inflight{0};
  std::atomic<uint64_t> started{0};
};
constexpr size_t kSlots = 64;
Counts g_counts[kSlots];
std::atomic<size_t> g_next_slot{0};

Counts& Mine() {
  thread_local Counts* mine = &g_counts[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots];
  return *mine;
}

uint64_t Started() {
  uint64_t n = 0;
  for (const Counts& c : g_counts) n += c.started.load(std::memory_order_relaxed);
  return n;
}

int64_t Inflight() {
  int64_t n = 0;
  for (const Counts& c : g_counts) n += c.inflight.load(std::memory_order_relaxed);
  return n;
}

// Fewer requests than this in a second is quiet: a health probe every
// second, or a client's few calls, do not keep the memory held.
constexpr uint64_t kQuietPerSecond = 16;

void TrimLoop() {
  uint64_t seen = Started();
  int quietTicks = 0;  // quiet seconds in a row since the last work
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = Started();
    const uint64_t arrived = now - seen;
    seen = now;
    if (arrived >= kQuietPerSecond || Inflight() != 0) {
      quietTicks = 0;
      continue;
    }
    if (arrived > 0) quietTicks = 0;
    ++quietTicks;
    // Once in the first quiet second, and again two seconds later for what
    // threads still ending freed after the first (a thread's cache of small
    // blocks goes back to its arena only as the thread exits).
    if (quietTicks != 1 && quietTicks != 3) continue;
    BodyPool::Get().Clear();
    ::malloc_trim(0);
  }
}

}  // namespace

void NoteWorkStart() {
  Counts& c = Mine();
  c.inflight.fetch_add(1, std::memory_order_relaxed);
  c.started.fetch_add(1, std::memory_order_relaxed);
}

void NoteWorkEnd() { Mine().inflight.fetch_sub(1, std::memory_order_relaxed); }

void NoteWorkDone() { Mine().started.fetch_add(1, std::memory_order_relaxed); }

void TrimMemoryWhenIdle() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      std::thread(TrimLoop).detach();
    } catch (const std::system_error&) {
      // No thread: the memory stays with the allocator, as without this.
    }
  });
}

}  // namespace web
