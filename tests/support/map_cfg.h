// MapCfg: an in-memory ICfg for tests that need a configuration store
// without the layered one: values by dotted key, set by the test with the
// Set calls; a key missing or holding another type reads as absent.
#pragma once

#include <any>
#include <map>
#include <mutex>
#include <string>

#include "stratum/icfg.h"

namespace testsupport {

class MapCfg : public stratum::ICfg {
 public:
  std::pair<bool, bool> Bool(const std::string& k) const override { return get<bool>(k); }
  std::pair<int64_t, bool> Int(const std::string& k) const override { return get<int64_t>(k); }
  std::pair<double, bool> Float(const std::string& k) const override { return get<double>(k); }
  std::pair<std::string, bool> String(const std::string& k) const override { return get<std::string>(k); }
  // Map, Slice and Struct ask for the std::any itself, so they find a key whatever type it holds;
  // the caller has to cast the result.
  std::pair<std::any, bool> Map(const std::string& k) const override { return get<std::any>(k); }
  std::pair<std::any, bool> Slice(const std::string& k) const override { return get<std::any>(k); }
  std::pair<std::any, bool> Struct(const std::string& k) const override { return get<std::any>(k); }

  bool BoolOr(const std::string& k, bool d) const override { return or_(Bool(k), d); }
  int64_t IntOr(const std::string& k, int64_t d) const override { return or_(Int(k), d); }
  double FloatOr(const std::string& k, double d) const override { return or_(Float(k), d); }
  std::string StringOr(const std::string& k, const std::string& d) const override { return or_(String(k), d); }
  std::any MapOr(const std::string& k, const std::any& d) const override { return or_(Map(k), d); }
  std::any SliceOr(const std::string& k, const std::any& d) const override { return or_(Slice(k), d); }
  std::any StructOr(const std::string& k, const std::any& d) const override { return or_(Struct(k), d); }

  // The Grab forms drop the found flag: a missing key or a value of another type gives the zero
  // value, such as false, 0 or an empty string.
  bool GrabBool(const std::string& k) const override { return Bool(k).first; }
  int64_t GrabInt(const std::string& k) const override { return Int(k).first; }
  double GrabFloat(const std::string& k) const override { return Float(k).first; }
  std::string GrabString(const std::string& k) const override { return String(k).first; }
  std::any GrabMap(const std::string& k) const override { return Map(k).first; }
  std::any GrabSlice(const std::string& k) const override { return Slice(k).first; }
  std::any GrabStruct(const std::string& k) const override { return Struct(k).first; }

  void SetBool(const std::string& k, bool v) override { set(k, v); }
  void SetInt(const std::string& k, int64_t v) override { set(k, v); }
  void SetFloat(const std::string& k, double v) override { set(k, v); }
  void SetString(const std::string& k, const std::string& v) override { set(k, v); }
  // v is already a std::any and is copied as such, not wrapped in a second one.
  void SetStruct(const std::string& k, const std::any& v) override { set(k, v); }

  // Makes the key absent again.
  void Erase(const std::string& k) {
    std::lock_guard<std::mutex> l(mu_);
    values_.erase(k);
  }

  void Debug() override {}
  void Print() const override {}

 private:
  template <class T>
  std::pair<T, bool> get(const std::string& k) const {
    // Held until the value is copied out, so the caller gets no reference into the map.
    std::lock_guard<std::mutex> l(mu_);
    auto it = values_.find(k);
    if (it == values_.end()) return {T{}, false};
    if constexpr (std::is_same_v<T, std::any>) {
      return {it->second, true};
    } else {
      // The type has to match exactly, with no conversion: after SetInt(k, 1), Float(k) reports
      // not found. The pointer form of any_cast returns null on a mismatch instead of throwing.
      const T* v = std::any_cast<T>(&it->second);
      if (v == nullptr) return {T{}, false};
      return {*v, true};
    }
  }
  template <class T>
  static T or_(const std::pair<T, bool>& p, const T& d) {
    return p.second ? p.first : d;
  }
  template <class T>
  void set(const std::string& k, const T& v) {
    std::lock_guard<std::mutex> l(mu_);
    values_[k] = v;
  }
  mutable std::mutex mu_;
  std::map<std::string, std::any> values_;
};

}  // namespace testsupport
