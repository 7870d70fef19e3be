#include "src/web/body_pool.h"

#include <utility>

namespace web {

BodyPool& BodyPool::Get() {
  static auto* pool = new BodyPool();  // never destroyed: used until exit
  return *pool;
}

BodyBuf BodyPool::Take(size_t want) {
  std::lock_guard<std::mutex> g(mu_);
  if (free_.empty()) return BodyBuf();
  size_t pick = 0;
  for (size_t i = 1; i < free_.size(); ++i) {
    const size_t a = free_[i].cap(), b = free_[pick].cap();
    if (b < want ? a > b : (a >= want && a < b)) pick = i;
  }
  BodyBuf out = std::move(free_[pick]);
  free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(pick));
  return out;
}

void BodyPool::Give(BodyBuf&& b) {
  if (b.cap() == 0 || b.cap() > kKeepBytes) {
    b.Release();
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  if (free_.size() < kKeep) free_.push_back(std::move(b));
  else b.Release();
}

void BodyPool::Clear() {
  std::vector<BodyBuf> drop;
  {
    std::lock_guard<std::mutex> g(mu_);
    drop.swap(free_);
  }
}

}  // namespace web
