#include "src/webdav/locks.h"

#include <openssl/rand.h>

#include <boost/json.hpp>
#include <charconv>

#include "src/webdav/paths.h"

namespace webdav {

const Error ErrLockConflict = Error::New("locked");
const Error ErrNoSuchLock = Error::New("no such lock");

namespace {

constexpr const char* kBucket = "webdavLocks";

std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for a lock token");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string s = "opaquelocktoken:";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

bool overlaps(const Lock& a, const std::string& root, bool infinite) {
  return a.Covers(root) || (infinite && paths::IsInside(a.root, root));
}

}  // namespace

bool Lock::Covers(const std::string& path) const {
  return path == root || (infinite && paths::IsInside(path, root));
}

int64_t ParseTimeout(std::string_view h) {
  while (!h.empty()) {
    size_t comma = h.find(',');
    std::string_view one = h.substr(0, comma);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "Infinite") return LockStore::kMaxTimeout;
    if (one.starts_with("Second-")) {
      int64_t v = 0;
      auto r = std::from_chars(one.data() + 7, one.data() + one.size(), v);
      if (r.ec == std::errc() && r.ptr == one.data() + one.size() && v > 0) {
        return std::min(v, LockStore::kMaxTimeout);
      }
      if (r.ec == std::errc::result_out_of_range) return LockStore::kMaxTimeout;
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return LockStore::kDefaultTimeout;
}

std::pair<std::unique_ptr<LockStore>, Error> LockStore::Open(kvstore::IKVStore* kv, Clock now) {
  // The bucket is made with the first lock: a server no client locked
  // anything on has none.
  auto [all, err] = kv->ListStringsIn(kBucket);
  if (err && !err.Is(kvstore::ErrBucketNotFound)) return {nullptr, err};
  std::unique_ptr<LockStore> s(new LockStore(kv, std::move(now)));
  s->bucket_ready_ = !err;
  for (const auto& [token, v] : all) {
    boost::system::error_code ec;
    boost::json::value j = boost::json::parse(v, ec);
    if (ec || !j.is_object()) continue;
    const auto& o = j.as_object();
    Lock l;
    l.token = token;
    if (auto* p = o.if_contains("root"); p && p->is_string()) l.root = std::string(p->as_string());
    if (auto* p = o.if_contains("infinite"); p && p->is_bool()) l.infinite = p->as_bool();
    if (auto* p = o.if_contains("exclusive"); p && p->is_bool()) l.exclusive = p->as_bool();
    if (auto* p = o.if_contains("owner"); p && p->is_string()) l.owner = std::string(p->as_string());
    if (auto* p = o.if_contains("timeout"); p && p->is_int64()) l.timeout = p->as_int64();
    if (auto* p = o.if_contains("expires"); p && p->is_int64()) l.expires = p->as_int64();
    if (l.root.empty()) continue;
    s->locks_.emplace(token, std::move(l));
  }
  std::lock_guard lk(s->mu_);
  s->purge();
  return {std::move(s), Error()};
}

Error LockStore::save(const Lock& l) {
  if (!bucket_ready_) {
    if (Error err = kv_->AddNamespace(kBucket)) return err;
    bucket_ready_ = true;
  }
  boost::json::object o{{"root", l.root},       {"infinite", l.infinite}, {"exclusive", l.exclusive},
                        {"owner", l.owner},     {"timeout", l.timeout},   {"expires", l.expires}};
  return kv_->SetStringIn(kBucket, l.token, boost::json::serialize(o));
}

void LockStore::purge() {
  const int64_t now = now_();
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (it->second.expires <= now) {
      // Gone either way: a record the store failed to drop is expired when
      // it is loaded again, and dropped then.
      (void)kv_->DelStringIn(kBucket, it->first);
      it = locks_.erase(it);
      continue;
    }
    ++it;
  }
}

std::vector<Lock> LockStore::Covering(const std::string& path) {
  std::lock_guard lk(mu_);
  purge();
  std::vector<Lock> out;
  for (const auto& [t, l] : locks_) {
    if (l.Covers(path)) out.push_back(l);
  }
  return out;
}

std::vector<Lock> LockStore::Touching(const std::string& path) {
  std::lock_guard lk(mu_);
  purge();
  std::vector<Lock> out;
  for (const auto& [t, l] : locks_) {
    if (overlaps(l, path, true)) out.push_back(l);
  }
  return out;
}

std::optional<Lock> LockStore::Find(const std::string& token) {
  std::lock_guard lk(mu_);
  purge();
  auto it = locks_.find(token);
  if (it == locks_.end()) return std::nullopt;
  return it->second;
}

std::pair<Lock, Error> LockStore::Create(const std::string& root, bool infinite, bool exclusive,
                                         const std::string& owner, int64_t timeout) {
  std::lock_guard lk(mu_);
  purge();
  for (const auto& [t, l] : locks_) {
    if (overlaps(l, root, infinite) && (l.exclusive || exclusive)) return {l, ErrLockConflict};
  }
  Lock l;
  l.token = newToken();
  l.root = root;
  l.infinite = infinite;
  l.exclusive = exclusive;
  l.owner = owner;
  l.timeout = timeout;
  l.expires = now_() + timeout;
  if (Error err = save(l)) return {Lock{}, err};
  locks_.emplace(l.token, l);
  return {l, Error()};
}

std::pair<Lock, Error> LockStore::Refresh(const std::string& token, int64_t timeout) {
  std::lock_guard lk(mu_);
  purge();
  auto it = locks_.find(token);
  if (it == locks_.end()) return {Lock{}, ErrNoSuchLock};
  Lock l = it->second;
  l.timeout = timeout;
  l.expires = now_() + timeout;
  if (Error err = save(l)) return {Lock{}, err};
  it->second = l;
  return {l, Error()};
}

Error LockStore::Remove(const std::string& token) {
  std::lock_guard lk(mu_);
  purge();
  auto it = locks_.find(token);
  if (it == locks_.end()) return ErrNoSuchLock;
  if (Error err = kv_->DelStringIn(kBucket, token)) return err;
  locks_.erase(it);
  return Error();
}

Error LockStore::DropWithin(const std::string& path) {
  std::lock_guard lk(mu_);
  for (auto it = locks_.begin(); it != locks_.end();) {
    if (paths::IsInside(it->second.root, path)) {
      if (Error err = kv_->DelStringIn(kBucket, it->first)) return err;
      it = locks_.erase(it);
    } else {
      ++it;
    }
  }
  return Error();
}

}  // namespace webdav
