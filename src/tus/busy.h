// BusySet: the uploads a request is working on now, so that a second PATCH
// (or a termination, or the sweep) of the same upload is refused at once
// instead of interleaving with the first. In memory only: a killed process
// leaves no upload busy.
#pragma once

#include <mutex>
#include <set>
#include <string>

namespace tus {

class BusySet {
 public:
  // False when the id is taken already.
  bool TryTake(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    return ids_.insert(id).second;
  }
  void Give(const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    ids_.erase(id);
  }

 private:
  std::mutex mu_;
  std::set<std::string> ids_;
};

// Holds an id of a BusySet for one scope.
class BusyGuard {
 public:
  BusyGuard(BusySet& set, std::string id) : set_(set), id_(std::move(id)), held_(set_.TryTake(id_)) {}
  ~BusyGuard() {
    if (held_) set_.Give(id_);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  bool held() const { return held_; }

 private:
  BusySet& set_;
  std::string id_;
  bool held_;
};

}  // namespace tus
