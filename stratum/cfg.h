// Cfg: the layered configuration store. Sources are read one after the
// other onto one template tree; after each source the template is walked
// breadth-first and every value it reaches is recorded under its dotted key
// ("Server.Port", "List[0].Name") in one of seven typed tables. Fields whose
// "cfg" mark contains "env" are taken from environment variables instead.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "stratum/cfg_provider.h"
#include "stratum/icfg.h"
#include "stratum/schema.h"

namespace stratum {

// Settings of the library: the mark key the store reads and the words that
// make a field an environment field and a mandatory one.
inline std::string StratumTag = "cfg";
inline std::string StratumValEnv = "env";
inline std::string StratumValRequired = "required";

class Cfg : public ICfg {
 public:
  // A store over the given template (which it keeps), debug off, all
  // tables empty.
  template <class T>
  static std::shared_ptr<Cfg> New(std::shared_ptr<T> tmpl) {
    auto holder = std::make_shared<std::shared_ptr<T>>(std::move(tmpl));
    TemplateRef ref{TypeOf<std::shared_ptr<T>>(), holder.get()};
    return std::shared_ptr<Cfg>(new Cfg(ref, std::move(holder)));
  }

  // Reads and walks each source in order. Returns this store, or nullptr
  // and the first error (later sources are then not read). Errors: the
  // source's Load error; "stratum: warning: VAR must be defined as an
  // environment" for a required environment field that is not set;
  // "stratum: KEY(kind=K) is not supproted" for a field of a kind the tables
  // cannot hold.
  std::pair<Cfg*, errors::Error> Load(const std::vector<std::shared_ptr<CfgProvider>>& sources);
  template <class... P>
  std::pair<Cfg*, errors::Error> Load(std::shared_ptr<P>... sources) {
    return Load(std::vector<std::shared_ptr<CfgProvider>>{sources...});
  }

  std::pair<bool, bool> Bool(const std::string& key) const override;
  std::pair<int64_t, bool> Int(const std::string& key) const override;
  std::pair<double, bool> Float(const std::string& key) const override;
  std::pair<std::string, bool> String(const std::string& key) const override;
  std::pair<std::any, bool> Map(const std::string& key) const override;
  std::pair<std::any, bool> Slice(const std::string& key) const override;
  std::pair<std::any, bool> Struct(const std::string& key) const override;

  bool BoolOr(const std::string& key, bool def) const override;
  int64_t IntOr(const std::string& key, int64_t def) const override;
  double FloatOr(const std::string& key, double def) const override;
  std::string StringOr(const std::string& key, const std::string& def) const override;
  std::any MapOr(const std::string& key, const std::any& def) const override;
  std::any SliceOr(const std::string& key, const std::any& def) const override;
  std::any StructOr(const std::string& key, const std::any& def) const override;

  bool GrabBool(const std::string& key) const override;
  int64_t GrabInt(const std::string& key) const override;
  double GrabFloat(const std::string& key) const override;
  std::string GrabString(const std::string& key) const override;
  std::any GrabMap(const std::string& key) const override;
  std::any GrabSlice(const std::string& key) const override;
  std::any GrabStruct(const std::string& key) const override;

  void SetBool(const std::string& key, bool v) override;
  void SetInt(const std::string& key, int64_t v) override;
  void SetFloat(const std::string& key, double v) override;
  void SetString(const std::string& key, const std::string& v) override;
  void SetStruct(const std::string& key, const std::any& v) override;

  void Debug() override;
  void Print() const override;

  // The template: the reference to the tree every source is read onto.
  const TemplateRef& Template() const { return template_; }

  // Sizes of the tables, for inspection.
  struct Sizes {
    std::size_t bools, ints, floats, strings, maps, slices, structs;
  };
  Sizes TableSizes() const;
  // The keys of each table, unordered.
  std::vector<std::string> BoolKeys() const;
  std::vector<std::string> IntKeys() const;
  std::vector<std::string> FloatKeys() const;
  std::vector<std::string> StringKeys() const;
  std::vector<std::string> MapKeys() const;
  std::vector<std::string> SliceKeys() const;
  std::vector<std::string> StructKeys() const;

 private:
  // A value of the map, list and record tables with the type that can
  // render it (none for a record given to SetStruct).
  struct AnyVal {
    std::any value;
    const Type* type = nullptr;
  };

  Cfg(TemplateRef ref, std::shared_ptr<void> owner)
      : template_(ref), owner_(std::move(owner)) {}

  errors::Error walk();
  void warn(const std::string& msg) const;

  bool debug_ = false;
  TemplateRef template_;
  std::shared_ptr<void> owner_;  // keeps the template alive
  std::unordered_map<std::string, bool> boolVals_;
  std::unordered_map<std::string, int64_t> intVals_;
  std::unordered_map<std::string, double> floatVals_;
  std::unordered_map<std::string, std::string> stringVals_;
  std::unordered_map<std::string, AnyVal> mapVals_;
  std::unordered_map<std::string, AnyVal> sliceVals_;
  std::unordered_map<std::string, AnyVal> structVals_;
};

// New as a free function, as the rest of the program spells it.
template <class T>
std::shared_ptr<Cfg> New(std::shared_ptr<T> tmpl) {
  return Cfg::New(std::move(tmpl));
}

}  // namespace stratum
