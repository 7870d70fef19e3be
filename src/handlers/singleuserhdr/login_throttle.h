// LoginThrottle slows password guessing. Failed logins are counted per
// client and in total; past a few free failures, each further failure
// within the window doubles a lockout, up to a cap, and while a lockout
// lasts the login is refused without the password being checked.
//
// Clients that have signed in before ("known" clients: the administrator's
// usual addresses) are left out of the total: guesses spread over many
// addresses lock out new addresses for a while, never the administrator's
// own. Their own failures are still counted against them.
//
// Attempts in flight count as failures to come: one that could exceed the
// free allowance if those fail waits for their outcome, so guesses sent in
// parallel get no more tries than guesses sent one after another, while
// parallel logins with the right password all get in.
//
// Memory is bounded: at most maxClients per-client records and maxKnown
// known clients; the least recently used are dropped first (a dropped
// record only forgets failures, and new records are only made by admitted
// attempts, which the total limits).
//
// Thread-safe. Times are milliseconds of a monotonic clock, read from the
// clock given at construction (tests give their own).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace singleuserhdr {

// The key under which a login's client is counted: its peer address with
// the X-Forwarded-For and X-Real-Ip headers it came with, hashed to a fixed
// size (the headers may be long). A header can be forged, so it only ever
// makes a client look new: whoever writes the administrator's address in
// front of the entry an appending proxy adds, or connects directly with it,
// is another client than the administrator.
std::string LoginClientKey(std::string_view peer, std::string_view forwardedFor, std::string_view realIp);

class LoginThrottle {
 public:
  struct Limits {
    int freeFailures;   // failures without a lockout
    int64_t firstMs;    // the first lockout; each further failure doubles it
    int64_t capMs;      // the longest lockout
    int64_t windowMs;   // failures are forgotten after this long without one
  };
  // Per client: a few typing mistakes cost nothing; a guessing client ends
  // up with one try every five minutes.
  static constexpr Limits kPerClient{5, 1000, 5 * 60 * 1000, 15 * 60 * 1000};
  // In total, over clients not known: one try a minute at most once many
  // addresses are guessing at once.
  static constexpr Limits kTotal{25, 1000, 60 * 1000, 15 * 60 * 1000};
  static constexpr size_t kMaxClients = 4096;
  static constexpr size_t kMaxKnown = 64;
  // The longest an attempt waits for the outcome of those in flight before
  // it is refused as locked out.
  static constexpr int64_t kMaxWaitMs = 10 * 1000;

  using Clock = std::function<int64_t()>;
  // steady_clock in milliseconds.
  static int64_t SteadyMs();

  // One login attempt as Admit decided it. An admitted attempt counts as a
  // failure when it ends (is destroyed) unless Succeeded() was called.
  class Attempt {
   public:
    Attempt() = default;
    Attempt(Attempt&& o) noexcept;
    Attempt& operator=(Attempt&& o) noexcept;
    ~Attempt();

    bool Admitted() const { return admitted_; }
    // When refused: how long the lockout still lasts.
    int64_t RetryAfterMs() const { return retryAfterMs_; }
    // The password was right: the client's record is cleared and the
    // client becomes known.
    void Succeeded();
    // The password was wrong (what ending without Succeeded also means,
    // at the end of the attempt's life).
    void Failed() { end(false); }

   private:
    friend class LoginThrottle;
    void end(bool succeeded) noexcept;
    LoginThrottle* throttle_ = nullptr;  // set while admitted and not ended
    std::string client_;
    bool known_ = false;
    bool admitted_ = false;
    int64_t retryAfterMs_ = 0;
  };

  explicit LoginThrottle(Limits perClient = kPerClient, Limits total = kTotal, size_t maxClients = kMaxClients,
                         size_t maxKnown = kMaxKnown, Clock clock = SteadyMs);

  // How long the client is locked out now (0: not locked out).
  int64_t LockedFor(std::string_view client);
  // Admits one attempt or refuses it while a lockout lasts; may wait for
  // attempts in flight (see above).
  Attempt Admit(std::string_view client);

  // For tests: the number of per-client records and whether a client is
  // known.
  size_t Clients() const;
  bool IsKnown(std::string_view client) const;

 private:
  struct Counter {
    int failures = 0;
    int inFlight = 0;
    int64_t lastFailureMs = 0;
    int64_t lockedUntilMs = 0;
  };
  // A client's record in the use order.
  struct Entry {
    std::string client;
    Counter counter;
  };
  using Order = std::list<Entry>;

  static void forgetIfStale(Counter& c, const Limits& l, int64_t nowMs);
  static void addFailure(Counter& c, const Limits& l, int64_t nowMs);
  // Whether the attempts in flight could use up the free allowance.
  static bool mustWait(const Counter& c, const Limits& l);
  Counter* find(std::string_view client);
  Counter& touch(std::string_view client);
  void finish(const std::string& client, bool known, bool succeeded);

  const Limits perClientLimits_, totalLimits_;
  const size_t maxClients_, maxKnown_;
  const Clock clock_;
  mutable std::mutex mu_;
  std::condition_variable ended_;  // an attempt ended
  Order order_;                    // most recently used first
  std::unordered_map<std::string_view, Order::iterator> byClient_;
  std::list<std::string> knownOrder_;  // most recently signed in first
  std::unordered_map<std::string_view, std::list<std::string>::iterator> known_;
  Counter totalCounter_;
};

}  // namespace singleuserhdr
