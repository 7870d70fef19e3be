// In-memory stand-ins for the key-value store and a request context, enough
// for the upload record manager and its lock.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "src/kvstore/kvstore_interface.h"
#include "src/web/context.h"

namespace fakes {

using errors::Error;

class MemKV : public kvstore::IKVStore {
 public:
  const Error ErrBucketNotFound = Error::New("bucket not found");

  Error AddNamespace(const std::string& ns) override {
    std::lock_guard lk(mu_);
    ns_[ns];
    return Error();
  }
  Error DelNamespace(const std::string& ns) override {
    std::lock_guard lk(mu_);
    return ns_.erase(ns) ? Error() : ErrBucketNotFound;
  }
  Error DelBool(const std::string&) override { return unused(); }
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
  Error DelInt64In(const std::string& ns, const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = ns_.find(ns);
    if (it == ns_.end()) return ErrBucketNotFound;
    it->second.erase(key);
    return Error();
  }
  std::pair<int64_t, bool> GetInt64In(const std::string&, const std::string&) override { return {0, false}; }
  Error SetInt64In(const std::string&, const std::string&, int64_t) override { return unused(); }
  std::pair<std::map<std::string, int64_t>, Error> ListInt64sIn(const std::string&) override {
    return {{}, unused()};
  }
  Error DelString(const std::string&) override { return unused(); }
  std::pair<std::string, bool> GetString(const std::string&) override { return {"", false}; }
  Error SetString(const std::string&, const std::string&) override { return unused(); }
  Error DelStringIn(const std::string& ns, const std::string& key) override { return DelInt64In(ns, key); }
  std::pair<std::string, bool> GetStringIn(const std::string& ns, const std::string& key) override {
    std::lock_guard lk(mu_);
    auto it = ns_.find(ns);
    if (it == ns_.end()) return {"", false};
    auto kt = it->second.find(key);
    if (kt == it->second.end()) return {"", false};
    return {kt->second, true};
  }
  Error SetStringIn(const std::string& ns, const std::string& key, const std::string& val) override {
    if (val.size() > 1024) return Error::New("can not set string value longer than 1024");
    std::lock_guard lk(mu_);
    auto it = ns_.find(ns);
    if (it == ns_.end()) return ErrBucketNotFound;
    it->second[key] = val;
    return Error();
  }
  std::pair<std::map<std::string, std::string>, Error> ListStringsIn(const std::string& ns) override {
    std::lock_guard lk(mu_);
    auto it = ns_.find(ns);
    if (it == ns_.end()) return {{}, ErrBucketNotFound};
    return {it->second, Error()};
  }
  Error TryLock(const std::string& key) override {
    std::lock_guard lk(mu_);
    return locks_.insert(key).second ? Error() : kvstore::ErrLocked;
  }
  Error Unlock(const std::string& key) override {
    std::lock_guard lk(mu_);
    return locks_.erase(key) ? Error() : kvstore::ErrNoLock;
  }

  bool Locked(const std::string& key) {
    std::lock_guard lk(mu_);
    return locks_.count(key) > 0;
  }
  // Direct access for tests that plant bad records.
  void Put(const std::string& ns, const std::string& key, const std::string& val) {
    std::lock_guard lk(mu_);
    ns_[ns][key] = val;
  }

 private:
  static Error unused() { return Error::New("not used by these tests"); }
  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> ns_;
  std::set<std::string> locks_;
};

// A context that records the reply and calls a hook when it is written.
class RecordingContext : public web::Context {
 public:
  std::function<void()> on_reply;
  int code = 0;
  std::string body;  // serialized JSON
  std::vector<std::pair<Error, web::ErrorKind>> errs;
  std::map<std::string, std::string> values;

  const std::string& Method() const override { return empty_; }
  const std::string& Path() const override { return empty_; }
  const std::string& RawPath() const override { return empty_; }
  const std::string& RawQuery() const override { return empty_; }
  std::string Query(std::string_view) const override { return ""; }
  std::string GetHeader(std::string_view) const override { return ""; }
  bool HasHeader(std::string_view) const override { return false; }
  std::string_view Body() const override { return ""; }
  std::string ClientIP() const override { return "127.0.0.1"; }
  std::pair<std::string, Error> Cookie(std::string_view) const override {
    return {"", Error::New("http: named cookie not present")};
  }
  void Set(const std::string& key, std::string value) override { values[key] = std::move(value); }
  std::pair<std::string, bool> Get(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return {"", false};
    return {it->second, true};
  }
  std::string MustGet(const std::string& key) const override {
    auto [v, ok] = Get(key);
    if (!ok) throw std::runtime_error("key \"" + key + "\" does not exist");
    return v;
  }
  void Next() override {}
  void Abort() override {}
  bool IsAborted() const override { return false; }
  void AbortWithStatus(int c) override { code = c; }
  std::string HandlerName() const override { return ""; }
  void AddError(const Error& err, web::ErrorKind kind) override { errs.emplace_back(err, kind); }
  const std::vector<std::pair<Error, web::ErrorKind>>& Errors() const override { return errs; }
  void Status(int c) override { code = c; }
  int StatusCode() const override { return code; }
  bool Written() const override { return code != 0; }
  void SetHeader(std::string_view, std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  bool HasReplyHeader(std::string_view) const override { return false; }
  void SetCookie(std::string_view, std::string_view, int64_t, std::string_view, std::string_view, bool, bool,
                 std::string_view) override {}
  void JSON(int c, const boost::json::value& b) override;
  void Data(int c, std::string_view, std::string_view b) override {
    code = c;
    body = std::string(b);
  }
  Error DataFromReader(int, int64_t, std::string_view, web::Reader&,
                       const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }
  Error SendFile(int, int, int64_t, int64_t, std::string_view,
                 const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }

 protected:
  Error BindJSONImpl(const std::function<Error(const boost::json::object&)>&) override {
    return Error::New("not used");
  }

 private:
  std::string empty_;
};

inline void RecordingContext::JSON(int c, const boost::json::value& b) {
  if (on_reply) on_reply();
  code = c;
  body = boost::json::serialize(b);
}

}  // namespace fakes
