// In-memory stand-ins for the configuration store and the key-value store,
// for unit tests of the account code.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "src/kvstore/kvstore_interface.h"
#include "stratum/icfg.h"

namespace testfakes {

class FakeCfg : public stratum::ICfg {
 public:
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::map<std::string, std::string> strings;

  std::pair<bool, bool> Bool(const std::string& k) const override { return get(bools, k); }
  std::pair<int64_t, bool> Int(const std::string& k) const override { return get(ints, k); }
  std::pair<double, bool> Float(const std::string&) const override { return {0, false}; }
  std::pair<std::string, bool> String(const std::string& k) const override { return get(strings, k); }
  std::pair<std::any, bool> Map(const std::string&) const override { return {{}, false}; }
  std::pair<std::any, bool> Slice(const std::string&) const override { return {{}, false}; }
  std::pair<std::any, bool> Struct(const std::string&) const override { return {{}, false}; }

  bool BoolOr(const std::string& k, bool d) const override { return or_(bools, k, d); }
  int64_t IntOr(const std::string& k, int64_t d) const override { return or_(ints, k, d); }
  double FloatOr(const std::string&, double d) const override { return d; }
  std::string StringOr(const std::string& k, const std::string& d) const override { return or_(strings, k, d); }
  std::any MapOr(const std::string&, const std::any& d) const override { return d; }
  std::any SliceOr(const std::string&, const std::any& d) const override { return d; }
  std::any StructOr(const std::string&, const std::any& d) const override { return d; }

  bool GrabBool(const std::string& k) const override { return or_(bools, k, false); }
  int64_t GrabInt(const std::string& k) const override { return or_(ints, k, int64_t{0}); }
  double GrabFloat(const std::string&) const override { return 0; }
  std::string GrabString(const std::string& k) const override { return or_(strings, k, std::string()); }
  std::any GrabMap(const std::string&) const override { return {}; }
  std::any GrabSlice(const std::string&) const override { return {}; }
  std::any GrabStruct(const std::string&) const override { return {}; }

  void SetBool(const std::string& k, bool v) override { bools[k] = v; }
  void SetInt(const std::string& k, int64_t v) override { ints[k] = v; }
  void SetFloat(const std::string&, double) override {}
  void SetString(const std::string& k, const std::string& v) override { strings[k] = v; }
  void SetStruct(const std::string&, const std::any&) override {}
  void Debug() override {}
  void Print() const override {}

 private:
  template <class M>
  static std::pair<typename M::mapped_type, bool> get(const M& m, const std::string& k) {
    auto it = m.find(k);
    if (it == m.end()) return {typename M::mapped_type{}, false};
    return {it->second, true};
  }
  template <class M, class V>
  static V or_(const M& m, const std::string& k, V d) {
    auto it = m.find(k);
    return it == m.end() ? d : it->second;
  }
};

// Texts in namespaces, the only part of the store the account code uses.
// Writes can be made to fail to exercise error paths.
class FakeKV : public kvstore::IKVStore {
 public:
  std::map<std::string, std::map<std::string, std::string>> ns;
  std::set<std::string> failingNamespaces;  // AddNamespace and SetStringIn fail there
  mutable std::mutex mu;

  using Error = errors::Error;

  Error AddNamespace(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    if (failingNamespaces.count(n)) return Error::New("fake: cannot add " + n);
    ns[n];
    return {};
  }
  Error DelNamespace(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    ns.erase(n);
    return {};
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
    std::lock_guard<std::mutex> g(mu);
    if (failingNamespaces.count(n)) return Error::New("fake: cannot write " + n);
    auto it = ns.find(n);
    if (it == ns.end()) return Error::New("bucket not found");
    it->second[k] = v;
    return {};
  }
  Error DelStringIn(const std::string& n, const std::string& k) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ns.find(n);
    if (it != ns.end()) it->second.erase(k);
    return {};
  }
  std::pair<std::map<std::string, std::string>, Error> ListStringsIn(const std::string& n) override {
    std::lock_guard<std::mutex> g(mu);
    auto it = ns.find(n);
    if (it == ns.end()) return {{}, Error::New("bucket not found")};
    return {it->second, {}};
  }

  // Not used by the account code.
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
  Error DelInt64In(const std::string&, const std::string&) override { return unused(); }
  std::pair<int64_t, bool> GetInt64In(const std::string&, const std::string&) override { return {0, false}; }
  Error SetInt64In(const std::string&, const std::string&, int64_t) override { return unused(); }
  std::pair<std::map<std::string, int64_t>, Error> ListInt64sIn(const std::string&) override { return {{}, unused()}; }
  Error DelString(const std::string&) override { return unused(); }
  std::pair<std::string, bool> GetString(const std::string&) override { return {"", false}; }
  Error SetString(const std::string&, const std::string&) override { return unused(); }
  Error TryLock(const std::string&) override { return unused(); }
  Error Unlock(const std::string&) override { return unused(); }

 private:
  static Error unused() { throw std::logic_error("FakeKV: operation not expected in this test"); }
};

}  // namespace testfakes
