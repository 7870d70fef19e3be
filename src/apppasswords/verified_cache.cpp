#include "src/apppasswords/verified_cache.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>

namespace apppasswords {

std::pair<std::unique_ptr<VerifiedCache>, Error> VerifiedCache::New(Clock clock, int64_t ttlMs, size_t maxEntries) {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return {nullptr, Error::New("fail to read random bytes")};
  }
  return std::make_pair(std::make_unique<VerifiedCache>(std::move(key), std::move(clock), ttlMs, maxEntries), Error());
}

VerifiedCache::VerifiedCache(std::string hmacKey, Clock clock, int64_t ttlMs, size_t maxEntries)
    : hmacKey_(std::move(hmacKey)), clock_(std::move(clock)), ttlMs_(ttlMs), maxEntries_(std::max<size_t>(maxEntries, 1)) {}

std::string VerifiedCache::Key(std::string_view user, std::string_view pwd) const {
  // The user's length goes first, so that no two pairs give the same text.
  std::string text = std::to_string(user.size());
  text += ':';
  text += user;
  text += pwd;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const unsigned char* ok = HMAC(EVP_sha256(), hmacKey_.data(), static_cast<int>(hmacKey_.size()),
                                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  OPENSSL_cleanse(text.data(), text.size());
  // No MAC: an empty key, which Find and Put pass over.
  if (ok == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(mac), len);
}

std::optional<VerifiedCache::Entry> VerifiedCache::Find(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (clock_() >= it->second.expiresMs) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.entry;
}

void VerifiedCache::Put(const std::string& key, Entry e) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const int64_t now = clock_();
  if (entries_.size() >= maxEntries_ && entries_.count(key) == 0) {
    std::erase_if(entries_, [now](const auto& kv) { return now >= kv.second.expiresMs; });
    if (entries_.size() >= maxEntries_) {
      auto soonest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
        return a.second.expiresMs < b.second.expiresMs;
      });
      entries_.erase(soonest);
    }
  }
  entries_[key] = Held{std::move(e), now + ttlMs_};
}

void VerifiedCache::Drop(const std::string& key) {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.erase(key);
}

void VerifiedCache::DropApp(std::string_view appId) {
  std::lock_guard<std::mutex> lock(mu_);
  std::erase_if(entries_, [appId](const auto& kv) { return kv.second.entry.appId == appId; });
}

size_t VerifiedCache::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace apppasswords
