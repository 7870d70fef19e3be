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

std::atomic<int64_t> g_inflight{0};
std::atomic<uint64_t> g_started{0};

// Fewer requests than this in a second is quiet: a health probe every
// second, or a client's few calls, do not keep the memory held.
constexpr uint64_t kQuietPerSecond = 16;

void TrimLoop() {
  uint64_t seen = g_started.load(std::memory_order_relaxed);
  int quietTicks = 0;  // quiet seconds in a row since the last work
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const uint64_t now = g_started.load(std::memory_order_relaxed);
    const uint64_t arrived = now - seen;
    seen = now;
    if (arrived >= kQuietPerSecond || g_inflight.load(std::memory_order_relaxed) != 0) {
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
  g_inflight.fetch_add(1, std::memory_order_relaxed);
  g_started.fetch_add(1, std::memory_order_relaxed);
}

void NoteWorkEnd() { g_inflight.fetch_sub(1, std::memory_order_relaxed); }

void NoteWorkDone() { g_started.fetch_add(1, std::memory_order_relaxed); }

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
