// In-memory stand-ins for the configuration store and the key-value store,
// for unit tests of the account code.
#pragma once

#include <any>
#include <map>
#include <stdexcept>
#include <string>

#include "src/kvstore/kvstore_interface.h"
#include "stratum/icfg.h"
#include "tests/support/mem_kv.h"

namespace testfakes {

// Booleans, integers and strings live in separate maps, so one key can hold a value of each of
// these types and a lookup does not cross types. Floats, maps, slices and structs have no storage:
// SetFloat and SetStruct drop the value, and reads act as if the key were absent. Nothing is
// locked.
class FakeCfg : public stratum::ICfg {
 public:
  // Public so that a test can seed keys or erase them. Erasing differs from storing false or zero:
  // the pair getters then return false as their second value.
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

  // The default is used only for an absent key. With false stored under k, BoolOr(k, true) returns
  // false.
  bool BoolOr(const std::string& k, bool d) const override { return or_(bools, k, d); }
  int64_t IntOr(const std::string& k, int64_t d) const override { return or_(ints, k, d); }
  double FloatOr(const std::string&, double d) const override { return d; }
  std::string StringOr(const std::string& k, const std::string& d) const override { return or_(strings, k, d); }
  std::any MapOr(const std::string&, const std::any& d) const override { return d; }
  std::any SliceOr(const std::string&, const std::any& d) const override { return d; }
  std::any StructOr(const std::string&, const std::any& d) const override { return d; }

  // An absent key and a stored false, 0 or "" look the same through these; use the pair getters to
  // tell them apart.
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
    // find leaves the map as it is, where operator[] would insert the key and does not compile on
    // a const map.
    auto it = m.find(k);
    if (it == m.end()) return {typename M::mapped_type{}, false};
    return {it->second, true};
  }
  // V comes from the default, not from the map. GrabInt therefore passes int64_t{0}: a plain 0
  // would make V an int and cut large stored values.
  template <class M, class V>
  static V or_(const M& m, const std::string& k, V d) {
    auto it = m.find(k);
    return it == m.end() ? d : it->second;
  }
};

// Texts in namespaces, the only part of the store the account code uses;
// failingNamespaces makes writes fail to exercise error paths.
using FakeKV = testsupport::MemKV;

}  // namespace testfakes
