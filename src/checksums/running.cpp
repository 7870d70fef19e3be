#include "src/checksums/running.h"

namespace checksums {

RunningHashes& RunningHashes::Shared() {
  static auto* table = new RunningHashes();  // never destroyed: used until exit
  return *table;
}

void RunningHashes::Add(const std::string& key, int64_t offset, const char* data, size_t n) {
  std::shared_ptr<State> s;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      if (offset != 0) return;
      if (entries_.size() >= kMaxEntries) {
        entries_.erase(ages_.front());
        ages_.pop_front();
      }
      ages_.push_back(key);
      it = entries_.emplace(key, Entry{std::make_shared<State>(), std::prev(ages_.end())}).first;
    } else {
      ages_.splice(ages_.end(), ages_, it->second.age);
    }
    s = it->second.s;
  }
  // The upload paths send one upload's pieces one at a time (under their
  // lock); this lock only keeps a stray second writer from corrupting the
  // state. Hashing happens outside the table's lock.
  std::lock_guard<std::mutex> g(s->mu);
  if (offset == 0) {
    s->h = Hasher();
    s->offset = 0;
  } else if (s->offset != offset) {
    s->offset = -1;  // lost: never matches a size again until offset 0
    return;
  }
  s->h.Update(data, n);
  s->offset += static_cast<int64_t>(n);
}

std::optional<std::string> RunningHashes::Take(const std::string& key, int64_t size) {
  std::shared_ptr<State> s;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    s = it->second.s;
    ages_.erase(it->second.age);
    entries_.erase(it);
  }
  std::lock_guard<std::mutex> g(s->mu);
  if (s->offset != size) return std::nullopt;
  return s->h.FinalHex();
}

void RunningHashes::Forget(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  ages_.erase(it->second.age);
  entries_.erase(it);
}

}  // namespace checksums
