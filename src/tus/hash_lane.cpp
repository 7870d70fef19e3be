#include "src/tus/hash_lane.h"

#include <utility>

namespace tus {

HashLane::HashLane(Fn fn) : fn_(std::move(fn)), thread_([this] { run(); }) {}

HashLane::~HashLane() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void HashLane::Give(const char* data, size_t n, int64_t at, void* tag) {
  {
    std::lock_guard<std::mutex> g(mu_);
    queue_.push_back(Piece{data, n, at, tag});
    ++given_;
  }
  cv_.notify_all();
}

void HashLane::WaitHashed(uint64_t count) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return hashed_ >= count; });
}

void HashLane::WaitAll() {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait(lk, [&] { return hashed_ >= given_; });
}

void HashLane::run() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
    // The end comes after the last piece given: none is left unhashed.
    if (queue_.empty()) return;
    const Piece p = queue_.front();
    queue_.pop_front();
    lk.unlock();
    fn_(p.data, p.n, p.at, p.tag);
    lk.lock();
    ++hashed_;
    cv_.notify_all();
  }
}

}  // namespace tus
