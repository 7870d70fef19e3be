#include "src/handlers/singleuserhdr/login_throttle.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace singleuserhdr {

std::string LoginClientKey(std::string_view peer, std::string_view forwardedFor, std::string_view realIp) {
  // The lengths go in first, so that no two triples give the same text.
  std::string text;
  for (std::string_view part : {peer, forwardedFor, realIp}) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 16) {
    // No digest: the text itself, cut to a bounded size, still keeps
    // clients apart well enough to count them.
    return text.substr(0, 512);
  }
  return std::string(reinterpret_cast<const char*>(digest), 16);
}

int64_t LoginThrottle::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- Attempt ----

LoginThrottle::Attempt::Attempt(Attempt&& o) noexcept { *this = std::move(o); }

LoginThrottle::Attempt& LoginThrottle::Attempt::operator=(Attempt&& o) noexcept {
  if (this != &o) {
    end(false);
    throttle_ = std::exchange(o.throttle_, nullptr);
    client_ = std::move(o.client_);
    known_ = o.known_;
    admitted_ = o.admitted_;
    retryAfterMs_ = o.retryAfterMs_;
  }
  return *this;
}

LoginThrottle::Attempt::~Attempt() { end(false); }

void LoginThrottle::Attempt::Succeeded() { end(true); }

void LoginThrottle::Attempt::end(bool succeeded) noexcept {
  LoginThrottle* t = std::exchange(throttle_, nullptr);
  if (t == nullptr) return;
  try {
    t->finish(client_, known_, succeeded);
  } catch (...) {
    // Out of memory while recording: the attempt goes uncounted.
  }
}

// ---- LoginThrottle ----

LoginThrottle::LoginThrottle(Limits perClient, Limits total, size_t maxClients, size_t maxKnown, Clock clock)
    : perClientLimits_(perClient),
      totalLimits_(total),
      maxClients_(std::max<size_t>(maxClients, 1)),
      maxKnown_(std::max<size_t>(maxKnown, 1)),
      clock_(std::move(clock)) {}

void LoginThrottle::forgetIfStale(Counter& c, const Limits& l, int64_t nowMs) {
  if (c.failures > 0 && nowMs - c.lastFailureMs >= l.windowMs) c.failures = 0;
}

void LoginThrottle::addFailure(Counter& c, const Limits& l, int64_t nowMs) {
  // Held far below any overflow; the lockout is at its cap long before.
  if (c.failures < (1 << 20)) ++c.failures;
  c.lastFailureMs = nowMs;
  if (c.failures <= l.freeFailures) return;
  int64_t lock = l.firstMs;
  for (int i = l.freeFailures + 1; i < c.failures && lock < l.capMs; ++i) lock *= 2;
  c.lockedUntilMs = nowMs + std::min(lock, l.capMs);
}

bool LoginThrottle::mustWait(const Counter& c, const Limits& l) {
  return c.inFlight > 0 && c.failures + c.inFlight >= l.freeFailures;
}

LoginThrottle::Counter* LoginThrottle::find(std::string_view client) {
  auto it = byClient_.find(client);
  return it == byClient_.end() ? nullptr : &it->second->counter;
}

LoginThrottle::Counter& LoginThrottle::touch(std::string_view client) {
  if (auto it = byClient_.find(client); it != byClient_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return order_.front().counter;
  }
  order_.push_front(Entry{std::string(client), Counter{}});
  // The key views the text inside the list node, which never moves.
  byClient_.emplace(order_.front().client, order_.begin());
  while (order_.size() > maxClients_) {
    byClient_.erase(order_.back().client);
    order_.pop_back();
  }
  return order_.front().counter;
}

int64_t LoginThrottle::LockedFor(std::string_view client) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = clock_();
  int64_t until = 0;
  if (Counter* c = find(client)) until = c->lockedUntilMs;
  if (known_.count(client) == 0) until = std::max(until, totalCounter_.lockedUntilMs);
  return std::max<int64_t>(until - now, 0);
}

LoginThrottle::Attempt LoginThrottle::Admit(std::string_view client) {
  std::unique_lock<std::mutex> lock(mu_);
  Attempt a;
  a.known_ = known_.count(client) != 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMaxWaitMs);
  for (;;) {
    const int64_t now = clock_();
    Counter* mine = find(client);
    int64_t until = mine != nullptr ? mine->lockedUntilMs : 0;
    if (!a.known_) until = std::max(until, totalCounter_.lockedUntilMs);
    if (until > now) {
      a.retryAfterMs_ = until - now;
      return a;
    }
    if (mine != nullptr) forgetIfStale(*mine, perClientLimits_, now);
    if (!a.known_) forgetIfStale(totalCounter_, totalLimits_, now);
    bool wait = (mine != nullptr && mustWait(*mine, perClientLimits_)) ||
                (!a.known_ && mustWait(totalCounter_, totalLimits_));
    if (!wait) break;
    if (ended_.wait_until(lock, deadline) == std::cv_status::timeout) {
      a.retryAfterMs_ = perClientLimits_.firstMs;
      return a;
    }
  }
  ++touch(client).inFlight;
  if (!a.known_) ++totalCounter_.inFlight;
  a.admitted_ = true;
  a.client_ = std::string(client);
  a.throttle_ = this;
  return a;
}

void LoginThrottle::finish(const std::string& client, bool known, bool succeeded) {
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = clock_();
  // The record may have been dropped meanwhile: a failure makes it anew.
  Counter* mine = find(client);
  if (mine == nullptr && !succeeded) mine = &touch(client);
  if (mine != nullptr) {
    if (mine->inFlight > 0) --mine->inFlight;
    if (!succeeded) {
      addFailure(*mine, perClientLimits_, now);
    } else if (mine->inFlight == 0) {
      auto it = byClient_.find(client);
      Order::iterator entry = it->second;
      byClient_.erase(it);
      order_.erase(entry);
    } else {
      mine->failures = 0;
      mine->lockedUntilMs = 0;
    }
  }
  if (!known) {
    if (totalCounter_.inFlight > 0) --totalCounter_.inFlight;
    if (!succeeded) addFailure(totalCounter_, totalLimits_, now);
  }
  if (succeeded) {
    if (auto k = known_.find(client); k != known_.end()) {
      knownOrder_.splice(knownOrder_.begin(), knownOrder_, k->second);
    } else {
      knownOrder_.push_front(client);
      known_.emplace(knownOrder_.front(), knownOrder_.begin());
      while (knownOrder_.size() > maxKnown_) {
        known_.erase(knownOrder_.back());
        knownOrder_.pop_back();
      }
    }
  }
  ended_.notify_all();
}

size_t LoginThrottle::Clients() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

bool LoginThrottle::IsKnown(std::string_view client) const {
  std::lock_guard<std::mutex> lock(mu_);
  return known_.count(client) != 0;
}

}  // namespace singleuserhdr
