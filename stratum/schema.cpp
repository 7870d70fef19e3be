/*
 * Renders a typed node as text by following its runtime type description. One recursive walk
 * descends through pointers, lists, maps and records, while a spelling table supplies the
 * separators, the words for special values and the functions for strings and unsupported kinds.
 * The readable format here and the JSON output share that walk and differ in their tables. The
 * field helpers settle the name under which a record member is read or written.
 */
#include "stratum/schema.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace stratum {

// The switch has no default, so compilers can warn when an enumerator is added without a name; the
// final return serves values outside the enumeration.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Chan: return "chan";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Pointer: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
    case Kind::UnsafePointer: return "unsafe.Pointer";
  }
  return "invalid";
}

// The first entry with the key wins. The flag tells a mark that is present but empty from one that
// is absent.
std::pair<std::string, bool> Field::Mark(std::string_view key) const {
  for (const auto& [k, v] : marks) {
    if (k == key) return {v, true};
  }
  return {"", false};
}

// A mark "port,omitempty" gives "port", ",omitempty" falls back to the field's own name, and "-"
// gives an empty name, which readers and writers take as "leave this field out".
std::string Field::JSONName() const {
  auto [tag, found] = Mark("json");
  if (!found) return name;
  std::string n = tag.substr(0, tag.find(','));
  if (n == "-") return "";
  return n.empty() ? name : n;
}

void WriteTree(const Spelling& sp, const Type* t, const void* node, std::string& out) {
  // Some of the accessors below are handed a mutable pointer; the walk itself writes nothing
  // through it.
  void* n = const_cast<void*>(node);
  // Puts the separator before an item unless it is the first, so none is left at the end.
  auto item = [&](bool& first) {
    if (!first) out += sp.sep;
    first = false;
  };
  switch (t->kind()) {
    case Kind::Bool:
      out += *static_cast<const bool*>(node) ? "true" : "false";
      return;
    case Kind::Int:
      out += std::to_string(*static_cast<const int64_t*>(node));
      return;
    case Kind::Float64: {
      const double d = *static_cast<const double*>(node);
      if (std::isnan(d)) {
        out += sp.nan;
      } else if (std::isinf(d)) {
        out += d > 0 ? sp.pos_inf : sp.neg_inf;
      } else {
        char buf[64];
        // Without a precision this gives the shortest text that reads back as the same double,
        // whatever the locale: 0.1 stays 0.1 and 3.0 becomes 3. The buffer is larger than any such
        // text.
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        out.append(buf, r.ptr);
      }
      return;
    }
    case Kind::String:
      sp.text(*static_cast<const std::string*>(node), out);
      return;
    case Kind::Pointer: {
      void* e = t->Deref(n);
      if (e == nullptr) {
        out += sp.nil;
        return;
      }
      out += sp.deref;
      WriteTree(sp, t->Elem(), e, out);
      return;
    }
    case Kind::Slice: {
      out += "[";
      bool first = true;
      for (std::size_t i = 0, len = t->Len(node); i < len; ++i) {
        item(first);
        WriteTree(sp, t->Elem(), t->Index(n, i), out);
      }
      out += "]";
      return;
    }
    case Kind::Map: {
      out += sp.map_open;
      bool first = true;
      // Entries come out in the order Each visits them; nothing is sorted here.
      t->Each(node, [&](const std::string& k, const void* v) {
        item(first);
        sp.text(k, out);
        out += ":";
        WriteTree(sp, t->Elem(), v, out);
      });
      out += sp.map_close;
      return;
    }
    case Kind::Struct: {
      out += "{";
      bool first = true;
      for (const Field& f : *t->Fields()) {
        if (sp.field_names) {
          std::string name = f.JSONName();
          // Must come before item, or a skipped field would leave a stray separator.
          if (name.empty()) continue;
          item(first);
          sp.text(name, out);
          out += ":";
        } else {
          // Without names the values stand in field order alone, as in {8080 x}.
          item(first);
        }
        WriteTree(sp, f.type(), f.access(n), out);
      }
      out += "}";
      return;
    }
    // Reached by the sized integers and Float32 among others, as only the kinds above have a known
    // storage type here.
    default:
      sp.other(t->kind(), out);
      return;
  }
}

namespace {

// A map prints as map[a:1 b:2]. Strings are written without quotes or escapes, so the result is
// meant for reading and cannot in general be parsed back.
const Spelling kReadable{
    " ", "<nil>", "&", "map[", "]", false, "NaN", "+Inf", "-Inf",
    [](const std::string& s, std::string& out) { out += s; },
    [](Kind k, std::string& out) {
      out += "<";
      out += KindName(k);
      out += ">";
    },
};

}  // namespace

// Appends, so text already in out stays in front.
void Format(const Type* t, const void* node, std::string& out) { WriteTree(kReadable, t, node, out); }

}  // namespace stratum
