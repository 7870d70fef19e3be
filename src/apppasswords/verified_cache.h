// VerifiedCache remembers, for a few minutes, credentials that were
// checked and found right, so that a client sending the account password
// with every request (a sync makes thousands) costs one bcrypt run, not
// thousands. Entries are keyed by HMAC-SHA-256 of the user name and the
// password under a random key of this process: neither the password nor a
// digest that could be tested offline without that key is kept.
//
// An entry records the account password's generation it was checked in
// (SimpleUserHandlers::PwdGeneration) or the app password it matched; the
// caller drops one whose generation is past or whose app password is gone.
// Only verified credentials get in, so the cache cannot be filled by
// guessing; its size is bounded all the same, the soonest to expire
// dropped first.
//
// Thread-safe. Times are milliseconds of a monotonic clock given at
// construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/errors/error.h"

namespace apppasswords {

using errors::Error;

class VerifiedCache {
 public:
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kTtlMs = 5 * 60 * 1000;
  static constexpr size_t kMaxEntries = 256;

  struct Entry {
    uint64_t generation = 0;  // account password: the generation it was checked in
    std::string appId;        // app password: its id; "" for the account password
  };

  // Draws the key. Errors: "fail to read random bytes".
  static std::pair<std::unique_ptr<VerifiedCache>, Error> New(Clock clock, int64_t ttlMs = kTtlMs,
                                                              size_t maxEntries = kMaxEntries);

  // The keyed digest that stands for (user, password).
  std::string Key(std::string_view user, std::string_view pwd) const;
  // The entry under key while it has not expired.
  std::optional<Entry> Find(const std::string& key);
  void Put(const std::string& key, Entry e);
  void Drop(const std::string& key);
  // Drops every entry of one app password.
  void DropApp(std::string_view appId);
  size_t Size() const;

  VerifiedCache(std::string hmacKey, Clock clock, int64_t ttlMs, size_t maxEntries);

 private:
  struct Held {
    Entry entry;
    int64_t expiresMs;
  };
  const std::string hmacKey_;
  const Clock clock_;
  const int64_t ttlMs_;
  const size_t maxEntries_;
  mutable std::mutex mu_;
  std::map<std::string, Held> entries_;
};

}  // namespace apppasswords
