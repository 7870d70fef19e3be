/*
 * Flattens a tree of typed configuration values into seven tables, one for each kind of value,
 * keyed by the path to the node, and answers lookups from them. Load lets each source fill the
 * same template and walks it after each one, so a later source overwrites what an earlier one gave
 * for the same path. Getters and setters work on the tables alone, so a value set by hand lasts
 * until a later walk writes that path again.
 */
#include "stratum/cfg.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace stratum {

namespace {

// One work item of the walk.
struct valueInfo {
  const Type* t;  // nullptr: an absent node
  // The address of the node, without a type of its own; t says how it may be read.
  void* v;
  // Becomes the key in the tables: "" for the root, "a.b" for a field, "a[0]" for a slice element,
  // and plain "0" when the root itself is the slice.
  std::string path;
  std::string name;
};

std::string Upper(const std::string& s) {
  std::string out = s;
  // Only ASCII letters change, independent of the locale: "db_host" becomes "DB_HOST".
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  }
  return out;
}

std::string Demangled(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  // Falls back to the raw type name when demangling fails; d is then null, which free accepts.
  std::string out = status == 0 && d != nullptr ? d : ti.name();
  std::free(d);
  return out;
}

std::string Render(const std::any& v, const Type* t) {
  std::string out;
  // The type's own formatter goes first. When there is none or it declines, only the type name in
  // angle brackets is shown, and out is cleared because the attempt may have left text in it.
  if (t != nullptr && t->FormatAny(v, out)) return out;
  if (!v.has_value()) return "<nil>";
  out.clear();
  out.push_back('<');
  out += Demangled(v.type());
  out += ">";
  return out;
}

template <class M>
std::vector<std::string> Keys(const M& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  // The keys are copied, so the list stays valid when the tables change later.
  for (const auto& kv : m) out.push_back(kv.first);
  return out;
}

// The found value, or `def` when there is none.
template <class T>
T ValueOr(const std::pair<T, bool>& found, const T& def) {
  // The flag decides and not the value: a stored 0, false or empty string is returned as found,
  // and def is not used.
  return found.second ? found.first : def;
}

}  // namespace

std::pair<Cfg*, errors::Error> Cfg::Load(const std::vector<std::shared_ptr<CfgProvider>>& sources) {
  // The order of the sources is their priority, the last one winning. The tables are not cleared
  // between walks, and after an error they keep what was stored up to that point. With no sources
  // nothing is walked. The pointer returned is this object itself, so the caller gets no
  // ownership.
  for (const auto& src : sources) {
    if (errors::Error err = src->Load(template_)) return {nullptr, err};
    if (errors::Error err = walk()) return {nullptr, err};
  }
  return {this, {}};
}

void Cfg::warn(const std::string& msg) const {
  std::string line = "stratum: warning: " + msg + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

errors::Error Cfg::walk() {
  // The queue makes the walk breadth-first without recursion, so a deeply nested tree does not use
  // up the call stack.
  std::deque<valueInfo> queue;
  queue.push_back({template_.type, template_.node, "", ""});
  while (!queue.empty()) {
    valueInfo item = std::move(queue.front());
    queue.pop_front();
    Kind kind = item.t == nullptr ? Kind::Invalid : item.t->kind();
    switch (kind) {
      case Kind::Bool:
        // The casts here and below rely on the kind alone: a node of kind Int must really be an
        // int64_t, one of kind Float64 a double.
        boolVals_[item.path] = *static_cast<const bool*>(item.v);
        break;
      case Kind::Int:
        intVals_[item.path] = *static_cast<const int64_t*>(item.v);
        break;
      case Kind::Float64:
        floatVals_[item.path] = *static_cast<const double*>(item.v);
        break;
      case Kind::String:
        stringVals_[item.path] = *static_cast<const std::string*>(item.v);
        break;
      case Kind::Map:
        // Entries are not walked: the map is one value.
        mapVals_[item.path] = AnyVal{item.t->ToAny(item.v), item.t};
        break;
      case Kind::Slice: {
        for (std::size_t i = 0, n = item.t->Len(item.v); i < n; ++i) {
          std::string idx = std::to_string(i);
          // Each element gets a path of its own, such as "list[0]", while the slice as a whole is
          // stored under "list" as well. Both ways of reading it work after the walk.
          std::string path = item.path.empty() ? idx : item.path + "[" + idx + "]";
          queue.push_back({item.t->Elem(), item.t->Index(item.v, i), std::move(path), idx});
        }
        sliceVals_[item.path] = AnyVal{item.t->ToAny(item.v), item.t};
        break;
      }
      case Kind::Struct: {
        for (const Field& f : *item.t->Fields()) {
          std::string key = item.path.empty() ? f.name : item.path + "." + f.name;
          auto [mark, _] = f.Mark(StratumTag);
          // A field without the environment mark is queued like any other node. A marked one is
          // handled here and never queued, so its value in the template is not read and it gets no
          // entry under its own path.
          if (mark.find(StratumValEnv) == std::string::npos) {
            queue.push_back({f.type(), f.access(item.v), std::move(key), f.name});
            continue;
          }
          // Environment fields come from the variable named by the field
          // in upper case, read afresh on every walk.
          std::string var = Upper(f.name);
          const char* val = std::getenv(var.c_str());
          // Only a variable that is not set at all counts as missing; one set to the empty string
          // satisfies the requirement. The error ends the walk at once, before this struct is
          // stored and with queued nodes unvisited.
          if (val == nullptr && mark.find(StratumValRequired) != std::string::npos) {
            return errors::Error::New("stratum: warning: " + var +
                                      " must be defined as an environment");
          }
          // The key leaves out the path of the struct: a field "db_host" at any depth is read as
          // "ENV.DB_HOST", and fields of the same name share one entry. An optional variable that
          // is not set is stored as "", so a lookup finds it and StringOr does not return its
          // default.
          stringVals_["ENV." + var] = val == nullptr ? "" : val;
        }
        structVals_[item.path] = AnyVal{item.t->ToAny(item.v), item.t};
        break;
      }
      case Kind::Pointer: {
        // A pointer adds nothing to the path, so its target is stored as if it stood there itself.
        // A null pointer is queued without a type and comes out as Kind::Invalid, which stores no
        // value.
        void* e = item.t->Deref(item.v);
        queue.push_back({e == nullptr ? nullptr : item.t->Elem(), e, std::move(item.path),
                         std::move(item.name)});
        break;
      }
      case Kind::Invalid:
        if (debug_) warn(item.path + "(kind=invalid) is zero value");
        break;
      default:
        return errors::Error::New("stratum: " + item.path + "(kind=" +
                                  std::string(KindName(kind)) + ") is not supproted");
    }
  }
  return {};
}

// Looks in the table of its own kind only, as do the getters below: a number stored as a float is
// not found by Int. The second member tells a stored zero value from a missing key.
std::pair<bool, bool> Cfg::Bool(const std::string& key) const {
  auto it = boolVals_.find(key);
  return it == boolVals_.end() ? std::pair{false, false} : std::pair{it->second, true};
}
std::pair<int64_t, bool> Cfg::Int(const std::string& key) const {
  auto it = intVals_.find(key);
  return it == intVals_.end() ? std::pair<int64_t, bool>{0, false} : std::pair{it->second, true};
}
std::pair<double, bool> Cfg::Float(const std::string& key) const {
  auto it = floatVals_.find(key);
  return it == floatVals_.end() ? std::pair{0.0, false} : std::pair{it->second, true};
}
std::pair<std::string, bool> Cfg::String(const std::string& key) const {
  auto it = stringVals_.find(key);
  return it == stringVals_.end() ? std::pair<std::string, bool>{"", false}
                                 : std::pair{it->second, true};
}
std::pair<std::any, bool> Cfg::Map(const std::string& key) const {
  auto it = mapVals_.find(key);
  return it == mapVals_.end() ? std::pair<std::any, bool>{std::any{}, false}
                              : std::pair{it->second.value, true};
}
std::pair<std::any, bool> Cfg::Slice(const std::string& key) const {
  auto it = sliceVals_.find(key);
  return it == sliceVals_.end() ? std::pair<std::any, bool>{std::any{}, false}
                                : std::pair{it->second.value, true};
}
std::pair<std::any, bool> Cfg::Struct(const std::string& key) const {
  auto it = structVals_.find(key);
  return it == structVals_.end() ? std::pair<std::any, bool>{std::any{}, false}
                                 : std::pair{it->second.value, true};
}

// With a default of 8080, IntOr gives 8080 for a missing key but 0 for a stored 0.
bool Cfg::BoolOr(const std::string& key, bool def) const { return ValueOr(Bool(key), def); }
int64_t Cfg::IntOr(const std::string& key, int64_t def) const { return ValueOr(Int(key), def); }
double Cfg::FloatOr(const std::string& key, double def) const { return ValueOr(Float(key), def); }
std::string Cfg::StringOr(const std::string& key, const std::string& def) const { return ValueOr(String(key), def); }
std::any Cfg::MapOr(const std::string& key, const std::any& def) const { return ValueOr(Map(key), def); }
std::any Cfg::SliceOr(const std::string& key, const std::any& def) const { return ValueOr(Slice(key), def); }
std::any Cfg::StructOr(const std::string& key, const std::any& def) const { return ValueOr(Struct(key), def); }

// The Grab forms drop the flag, so a missing key looks like a stored false, 0, empty string or
// empty std::any.
bool Cfg::GrabBool(const std::string& key) const { return Bool(key).first; }
int64_t Cfg::GrabInt(const std::string& key) const { return Int(key).first; }
double Cfg::GrabFloat(const std::string& key) const { return Float(key).first; }
std::string Cfg::GrabString(const std::string& key) const { return String(key).first; }
std::any Cfg::GrabMap(const std::string& key) const { return Map(key).first; }
std::any Cfg::GrabSlice(const std::string& key) const { return Slice(key).first; }
std::any Cfg::GrabStruct(const std::string& key) const { return Struct(key).first; }

// A setter replaces one entry in one table. Setting "a.b" does not change the struct stored under
// "a", nor an entry of the same key in another table.
void Cfg::SetBool(const std::string& key, bool v) { boolVals_[key] = v; }
void Cfg::SetInt(const std::string& key, int64_t v) { intVals_[key] = v; }
void Cfg::SetFloat(const std::string& key, double v) { floatVals_[key] = v; }
void Cfg::SetString(const std::string& key, const std::string& v) { stringVals_[key] = v; }
void Cfg::SetStruct(const std::string& key, const std::any& v) {
  // Keep the renderer of the value that was there when the type matches.
  auto it = structVals_.find(key);
  const Type* t = nullptr;
  if (it != structVals_.end() && it->second.type != nullptr &&
      it->second.value.type() == v.type()) {
    t = it->second.type;
  }
  // For a new key or a value of another type t is null, and Print then shows the type name only,
  // or "<nil>" for an empty value.
  structVals_[key] = AnyVal{v, t};
}

// Affects only the warnings that walk gives for absent nodes, so it has to be called before Load.
void Cfg::Debug() { debug_ = true; }

void Cfg::Print() const {
  // The whole listing is gathered first and then written with one call.
  std::string out;
  for (const auto& [k, v] : boolVals_) out += k + ":bool = " + (v ? "true" : "false") + "\n";
  for (const auto& [k, v] : intVals_) out += k + ":int = " + std::to_string(v) + "\n";
  for (const auto& [k, v] : floatVals_) {
    // The largest double needs 309 digits before the point in "%f", plus the point, six decimals
    // and a sign, so 512 is enough.
    char buf[512];
    if (std::isnan(v)) {
      std::snprintf(buf, sizeof buf, "NaN");
    } else if (std::isinf(v)) {
      std::snprintf(buf, sizeof buf, "%s", v > 0 ? "+Inf" : "-Inf");
    } else {
      std::snprintf(buf, sizeof buf, "%f", v);
    }
    out += k + ":float = " + buf + "\n";
  }
  for (const auto& [k, v] : stringVals_) out += k + ":string = " + v + "\n";
  for (const auto& [k, v] : mapVals_) out += k + ":map = " + Render(v.value, v.type) + "\n";
  for (const auto& [k, v] : sliceVals_) out += k + ":slice = " + Render(v.value, v.type) + "\n";
  for (const auto& [k, v] : structVals_) out += k + ":struct = " + Render(v.value, v.type) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Cfg::Sizes Cfg::TableSizes() const {
  // The counts are matched to the members of Sizes by position, so this order has to follow the
  // order there.
  return {boolVals_.size(), intVals_.size(),   floatVals_.size(), stringVals_.size(),
          mapVals_.size(),  sliceVals_.size(), structVals_.size()};
}
std::vector<std::string> Cfg::BoolKeys() const { return Keys(boolVals_); }
std::vector<std::string> Cfg::IntKeys() const { return Keys(intVals_); }
std::vector<std::string> Cfg::FloatKeys() const { return Keys(floatVals_); }
std::vector<std::string> Cfg::StringKeys() const { return Keys(stringVals_); }
std::vector<std::string> Cfg::MapKeys() const { return Keys(mapVals_); }
std::vector<std::string> Cfg::SliceKeys() const { return Keys(sliceVals_); }
std::vector<std::string> Cfg::StructKeys() const { return Keys(structVals_); }

}  // namespace stratum
