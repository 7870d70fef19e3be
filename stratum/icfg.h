// ICfg: the read (and override) interface of the layered configuration
// store. Every component reads its settings by dotted key, e.g.
// "Server.Port", "Fs.Root" or "ENV.TOKENSECRET".
#pragma once

#include <any>
#include <cstdint>
#include <string>
#include <utility>

namespace stratum {

class ICfg {
 public:
  virtual ~ICfg() = default;

  // plain: value and found
  virtual std::pair<bool, bool> Bool(const std::string& key) const = 0;
  virtual std::pair<int64_t, bool> Int(const std::string& key) const = 0;
  virtual std::pair<double, bool> Float(const std::string& key) const = 0;
  virtual std::pair<std::string, bool> String(const std::string& key) const = 0;
  virtual std::pair<std::any, bool> Map(const std::string& key) const = 0;
  virtual std::pair<std::any, bool> Slice(const std::string& key) const = 0;
  virtual std::pair<std::any, bool> Struct(const std::string& key) const = 0;

  // with default
  virtual bool BoolOr(const std::string& key, bool def) const = 0;
  virtual int64_t IntOr(const std::string& key, int64_t def) const = 0;
  virtual double FloatOr(const std::string& key, double def) const = 0;
  virtual std::string StringOr(const std::string& key, const std::string& def) const = 0;
  virtual std::any MapOr(const std::string& key, const std::any& def) const = 0;
  virtual std::any SliceOr(const std::string& key, const std::any& def) const = 0;
  virtual std::any StructOr(const std::string& key, const std::any& def) const = 0;

  // grab: zero value when absent
  virtual bool GrabBool(const std::string& key) const = 0;
  virtual int64_t GrabInt(const std::string& key) const = 0;
  virtual double GrabFloat(const std::string& key) const = 0;
  virtual std::string GrabString(const std::string& key) const = 0;
  virtual std::any GrabMap(const std::string& key) const = 0;
  virtual std::any GrabSlice(const std::string& key) const = 0;
  virtual std::any GrabStruct(const std::string& key) const = 0;

  // set: replaces one table entry, the template is not touched
  virtual void SetBool(const std::string& key, bool v) = 0;
  virtual void SetInt(const std::string& key, int64_t v) = 0;
  virtual void SetFloat(const std::string& key, double v) = 0;
  virtual void SetString(const std::string& key, const std::string& v) = 0;
  virtual void SetStruct(const std::string& key, const std::any& v) = 0;

  // Turns on walk warnings for later loads.
  virtual void Debug() = 0;
  // Writes every entry to standard output.
  virtual void Print() const = 0;
};

}  // namespace stratum
