// The schema by which a typed configuration tree describes itself to the
// store: for every node its kind, and for records the ordered fields with
// their names, marks and accessors.
//
// A record type takes part by declaring
//
//   static std::vector<stratum::Field> Schema() {
//     return {
//         stratum::F("Root", &FSConfig::Root, {{"json", "root"}}),
//         ...
//     };
//   }
//
// The kinds of the other nodes follow from their C++ types (see TypeOf).
#pragma once

#include <algorithm>
#include <any>
#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace stratum {

enum class Kind {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,
  Chan,
  Func,
  Interface,
  Map,
  Pointer,
  Slice,
  String,
  Struct,
  UnsafePointer,
};

// The lower-case name of a kind, as used in messages ("int", "float32").
std::string_view KindName(Kind k);

class Type;
using TypeFn = const Type* (*)();

// One field of a record: its name (which forms the dotted key), its marks
// (key/value texts such as {"json", "root"} or {"cfg", "env"}), its type and
// the accessor from the record to the field's node.
struct Field {
  std::string name;
  std::vector<std::pair<std::string, std::string>> marks;
  TypeFn type;  // resolved lazily, so record types may refer to each other
  std::function<void*(void*)> access;  // record -> field node

  // The mark under key, and whether there is one.
  std::pair<std::string, bool> Mark(std::string_view key) const;
  // The JSON member name: the "json" mark up to its first comma, the field
  // name when the mark is absent or empty; "" when the mark is "-" (the
  // field takes no JSON member).
  std::string JSONName() const;
};

// A node type. Nodes are addressed by void*; every Type knows which C++
// object lies behind the pointer.
class Type {
 public:
  virtual ~Type() = default;
  virtual Kind kind() const = 0;
  // A readable type name for messages ("int", "[]string", "*struct").
  virtual std::string Name() const { return std::string(KindName(kind())); }

  // Pointer, slice, map, array: the element type.
  virtual const Type* Elem() const { return nullptr; }
  // Record: its fields in declaration order.
  virtual const std::vector<Field>* Fields() const { return nullptr; }

  // Pointer: the referent, or nullptr when absent; make a zero referent;
  // make it absent.
  virtual void* Deref(void* node) const { return nullptr; }
  virtual void* MakeElem(void* node) const { return nullptr; }
  virtual void Reset(void* node) const {}

  // Slice: length, element i, drop all elements, append a zero element.
  // Map: drop all entries, a zero entry under key (replacing any), and a
  // visit of the entries in key order.
  virtual std::size_t Len(const void* node) const { return 0; }
  virtual void* Index(void* node, std::size_t i) const { return nullptr; }
  virtual void Clear(void* node) const {}
  virtual void* Append(void* node) const { return nullptr; }
  virtual void* Put(void* node, const std::string& key) const { return nullptr; }
  virtual void Each(const void* node,
                    const std::function<void(const std::string&, const void*)>& fn) const {}

  // A copy of the node's value (std::any holding the C++ object).
  virtual std::any ToAny(const void* node) const { return {}; }
  // A readable rendering of a value held by ToAny's result; false when the
  // std::any does not hold this type.
  virtual bool FormatAny(const std::any& a, std::string& out) const { return false; }
};

// A readable rendering of a node ({a b}, [x y], map[k:v], &{...}, <nil>).
void Format(const Type* t, const void* node, std::string& out);

// How one text form of a tree spells what the walk meets; the readable form
// and JSON differ only here. Slices are always [..] and records {..}.
struct Spelling {
  std::string_view sep;  // between elements, entries and fields
  std::string_view nil;  // an absent pointer
  std::string_view deref;  // before a present pointer's value
  std::string_view map_open, map_close;
  bool field_names;  // fields as name:value, leaving out those without a JSON name
  std::string_view nan, pos_inf, neg_inf;  // floats without digits
  void (*text)(const std::string& s, std::string& out);  // strings, keys, names
  void (*other)(Kind k, std::string& out);  // kinds without a rendering of their own
};

// Writes a node, and everything below it, in a spelling.
void WriteTree(const Spelling& sp, const Type* t, const void* node, std::string& out);

template <class T>
const Type* TypeOf();

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class E, class A>
struct is_vector<std::vector<E, A>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class E, class C, class A>
struct is_map<std::map<std::string, E, C, A>> : std::true_type {};
template <class E, class H, class Q, class A>
struct is_map<std::unordered_map<std::string, E, H, Q, A>> : std::true_type {};
template <class T>
struct is_shared : std::false_type {};
template <class E>
struct is_shared<std::shared_ptr<E>> : std::true_type {};
template <class T>
struct is_array : std::false_type {};
template <class E, std::size_t N>
struct is_array<std::array<E, N>> : std::true_type {};
template <class T>
struct is_function : std::false_type {};
template <class S>
struct is_function<std::function<S>> : std::true_type {};
template <class T>
struct is_complex : std::false_type {};
template <class E>
struct is_complex<std::complex<E>> : std::true_type {};

template <class T>
concept HasSchema = requires {
  { T::Schema() } -> std::convertible_to<std::vector<Field>>;
};

template <class T>
constexpr Kind KindOf() {
  using std::is_same_v;
  if constexpr (is_same_v<T, bool>) return Kind::Bool;
  // The plain integer is the 64-bit one; other widths are refused.
  else if constexpr (is_same_v<T, int64_t>) return Kind::Int;
  else if constexpr (is_same_v<T, long long> || is_same_v<T, long>) return Kind::Int64;
  else if constexpr (is_same_v<T, int32_t>) return Kind::Int32;
  else if constexpr (is_same_v<T, int16_t>) return Kind::Int16;
  else if constexpr (is_same_v<T, int8_t> || is_same_v<T, char>) return Kind::Int8;
  else if constexpr (is_same_v<T, uint64_t>) return Kind::Uint64;
  else if constexpr (is_same_v<T, unsigned long long> || is_same_v<T, unsigned long>)
    return Kind::Uint;
  else if constexpr (is_same_v<T, uint32_t>) return Kind::Uint32;
  else if constexpr (is_same_v<T, uint16_t>) return Kind::Uint16;
  else if constexpr (is_same_v<T, uint8_t>) return Kind::Uint8;
  else if constexpr (is_same_v<T, float>) return Kind::Float32;
  else if constexpr (is_same_v<T, double>) return Kind::Float64;
  else if constexpr (is_same_v<T, std::complex<float>>) return Kind::Complex64;
  else if constexpr (is_complex<T>::value) return Kind::Complex128;
  else if constexpr (is_same_v<T, std::string>) return Kind::String;
  else if constexpr (is_vector<T>::value) return Kind::Slice;
  else if constexpr (is_map<T>::value) return Kind::Map;
  else if constexpr (is_shared<T>::value) return Kind::Pointer;
  else if constexpr (is_array<T>::value) return Kind::Array;
  else if constexpr (is_function<T>::value) return Kind::Func;
  else if constexpr (is_same_v<T, std::any>) return Kind::Interface;
  else if constexpr (is_same_v<T, void*>) return Kind::UnsafePointer;
  else if constexpr (is_same_v<T, uintptr_t>) return Kind::Uintptr;
  else if constexpr (HasSchema<T>) return Kind::Struct;
  else return Kind::Invalid;
}

// A node held as a T: its value copied into a std::any and rendered back.
template <class T>
class ValueType : public Type {
 public:
  std::any ToAny(const void* node) const override {
    if constexpr (std::is_copy_constructible_v<T>) return std::any(*static_cast<const T*>(node));
    return {};
  }
  bool FormatAny(const std::any& a, std::string& out) const override {
    const T* p = std::any_cast<T>(&a);
    if (p == nullptr) return false;
    Format(this, p, out);
    return true;
  }
};

// Scalars and every refused kind: no structure the walk looks into.
template <class T, Kind K>
class LeafType : public ValueType<T> {
 public:
  Kind kind() const override { return K; }
};

// Pointers, slices and maps: a kind over an element type, named after it
// ("*int", "[]string", "map[string]bool").
template <class T, class E, Kind K>
class ElemType : public ValueType<T> {
 public:
  Kind kind() const override { return K; }
  std::string Name() const override {
    const char* prefix = K == Kind::Pointer ? "*" : K == Kind::Slice ? "[]" : "map[string]";
    return prefix + Elem()->Name();
  }
  const Type* Elem() const override { return TypeOf<E>(); }
};

// Slices and maps: standard containers of elements.
template <class T, class E, Kind K>
class ContainerType : public ElemType<T, E, K> {
 public:
  std::size_t Len(const void* node) const override { return static_cast<const T*>(node)->size(); }
  void Clear(void* node) const override { static_cast<T*>(node)->clear(); }
};

template <class T>
class StructType : public ValueType<T> {
 public:
  Kind kind() const override { return Kind::Struct; }
  std::string Name() const override { return "struct"; }
  const std::vector<Field>* Fields() const override {
    static const std::vector<Field> fields = T::Schema();
    return &fields;
  }
};

template <class T>
class PointerType : public ElemType<T, typename T::element_type, Kind::Pointer> {
  using E = typename T::element_type;

 public:
  void* Deref(void* node) const override { return static_cast<T*>(node)->get(); }
  void* MakeElem(void* node) const override {
    auto* p = static_cast<T*>(node);
    *p = std::make_shared<E>();
    return p->get();
  }
  void Reset(void* node) const override { static_cast<T*>(node)->reset(); }
};

template <class T>
class SliceType : public ContainerType<T, typename T::value_type, Kind::Slice> {
  static_assert(!std::is_same_v<typename T::value_type, bool>, "std::vector<bool> has no addressable elements");

 public:
  void* Index(void* node, std::size_t i) const override { return &(*static_cast<T*>(node))[i]; }
  void* Append(void* node) const override { return &static_cast<T*>(node)->emplace_back(); }
};

template <class T>
class MapType : public ContainerType<T, typename T::mapped_type, Kind::Map> {
  using E = typename T::mapped_type;

 public:
  void* Put(void* node, const std::string& key) const override {
    auto& slot = (*static_cast<T*>(node))[key];
    slot = E{};
    return &slot;
  }
  void Each(const void* node,
            const std::function<void(const std::string&, const void*)>& fn) const override {
    const T& m = *static_cast<const T*>(node);
    if constexpr (std::is_same_v<T, std::map<std::string, E>>) {
      for (const auto& [k, v] : m) fn(k, &v);
    } else {
      std::vector<const typename T::value_type*> entries;
      for (const auto& kv : m) entries.push_back(&kv);
      std::sort(entries.begin(), entries.end(),
                [](auto* a, auto* b) { return a->first < b->first; });
      for (auto* kv : entries) fn(kv->first, &kv->second);
    }
  }
};

}  // namespace detail

// The type descriptor of T (one per type, made on first use).
template <class T>
const Type* TypeOf() {
  constexpr Kind k = detail::KindOf<T>();
  static_assert(k != Kind::Invalid, "type has no stratum kind (records need a static Schema())");
  if constexpr (k == Kind::Struct) {
    static const detail::StructType<T> t;
    return &t;
  } else if constexpr (k == Kind::Pointer) {
    static const detail::PointerType<T> t;
    return &t;
  } else if constexpr (k == Kind::Slice) {
    static const detail::SliceType<T> t;
    return &t;
  } else if constexpr (k == Kind::Map) {
    static const detail::MapType<T> t;
    return &t;
  } else {
    static const detail::LeafType<T, k> t;
    return &t;
  }
}

// One schema line: the field's name, the member it describes, its marks.
template <class S, class M>
Field F(std::string name, M S::*member,
        std::vector<std::pair<std::string, std::string>> marks = {}) {
  return Field{std::move(name), std::move(marks), &TypeOf<M>,
               [member](void* record) -> void* { return &(static_cast<S*>(record)->*member); }};
}

}  // namespace stratum
