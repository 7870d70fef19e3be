// An in-memory IKVStore for unit tests: texts in namespaces and locks, the
// parts the account code and the upload records use. Header only.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "src/kvstore/kvstore_interface.h"

namespace testsupport {

class MemKV : public kvstore::IKVStore {
 public:
  using Error = errors::Error;

  // Namespace -> key -> text; tests read and plant records here directly
  // (under `mu` when other threads are running).
  std::map<std::string, std::map<std::string, std::string>> ns;
  // AddNamespace and SetStringIn fail for these, to exercise error paths.
  std::set<std::string> failingNamespaces;
  // Longest text SetStringIn accepts, as the real store limits it; 0: any.
  size_t maxStringLen = 0;
  // mutable so that the const Locked can take it.
  mutable std::mutex mu;

  Error AddNamespace(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    if (failingNamespaces.count(n)) return Error::New("fake: cannot add " + n);
    ns[n];
    return {};
  }
  Error DelNamespace(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    return ns.erase(n) ? Error() : kvstore::ErrBucketNotFound;
  }
  std::pair<std::string, bool> GetStringIn(const std::string& n, const std::string& k) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ns.find(n);
    if (it == ns.end()) return {"", false};
    auto jt = it->second.find(k);
    if (jt == it->second.end()) return {"", false};
    return {jt->second, true};
  }
  Error SetStringIn(const std::string& n, const std::string& k, const std::string& v) override {
    if (maxStringLen > 0 && v.size() > maxStringLen) {
      return Error::New("can not set string value longer than " + std::to_string(maxStringLen));
    }
    std::lock_guard<std::mutex> g(mu);
    if (failingNamespaces.count(n)) return Error::New("fake: cannot write " + n);
    auto it = ns.find(n);
    if (it == ns.end()) return kvstore::ErrBucketNotFound;
    it->second[k] = v;
    return {};
  }
  Error DelStringIn(const std::string& n, const std::string& k) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ns.find(n);
    if (it == ns.end()) return kvstore::ErrBucketNotFound;
    it->second.erase(k);
    return {};
  }
  // Keys of every kind share one map per namespace here.
  Error DelInt64In(const std::string& n, const std::string& k) override { return DelStringIn(n, k); }
  std::pair<std::map<std::string, std::string>, Error> ListStringsIn(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ns.find(n);
    if (it == ns.end()) return {{}, kvstore::ErrBucketNotFound};
    return {it->second, {}};
  }
  Error TryLock(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    return locks_.insert(key).second ? Error() : kvstore::ErrLocked;
  }
  Error Unlock(const std::string& key) override {
    std::lock_guard<std::mutex> g(mu);
    return locks_.erase(key) ? Error() : kvstore::ErrNoLock;
  }

  bool Locked(const std::string& key) const {
    std::lock_guard<std::mutex> g(mu);
    return locks_.count(key) > 0;
  }
  // Plants a record without the checks of SetStringIn.
  void Put(const std::string& n, const std::string& k, const std::string& v) {
    std::lock_guard<std::mutex> g(mu);
    // Creates the namespace when missing and ignores maxStringLen and failingNamespaces, so a test
    // can plant records that SetStringIn would refuse.
    ns[n][k] = v;
  }

  // Not used by the code under test.
  Error DelBool(const std::string&) override { return unused(); }
  // The single-value getters of unused kinds report not found and do not throw, unlike the setters
  // and deleters around them.
  std::pair<bool, bool> GetBool(const std::string&) override { return {false, false}; }
  Error SetBool(const std::string&, bool) override { return unused(); }
  Error DelFloat(const std::string&) override { return unused(); }
  std::pair<double, bool> GetFloat(const std::string&) override { return {0, false}; }
  Error SetFloat(const std::string&, double) override { return unused(); }
  Error DelInt(const std::string&) override { return unused(); }
  std::pair<int64_t, bool> GetInt(const std::string&) override { return {0, false}; }
  Error SetInt(const std::string&, int64_t) override { return unused(); }
  Error DelInt64(const std::string&) override { return unused(); }
  std::pair<int64_t, bool> GetInt64(const std::string&) override { return {0, false}; }
  Error SetInt64(const std::string&, int64_t) override { return unused(); }
  std::pair<int64_t, bool> GetInt64In(const std::string&, const std::string&) override { return {0, false}; }
  Error SetInt64In(const std::string&, const std::string&, int64_t) override { return unused(); }
  std::pair<std::map<std::string, int64_t>, Error> ListInt64sIn(const std::string&) override {
    return {{}, unused()};
  }
  Error DelString(const std::string&) override { return unused(); }
  std::pair<std::string, bool> GetString(const std::string&) override { return {"", false}; }
  Error SetString(const std::string&, const std::string&) override { return unused(); }

 private:
  static Error unused() { throw std::logic_error("MemKV: operation not expected in this test"); }
  std::set<std::string> locks_;
};

}  // namespace testsupport
