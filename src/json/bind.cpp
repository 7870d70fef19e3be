#include "src/json/bind.h"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "src/json/bind_doc.h"
#include "src/json/read.h"
#include "src/json/utf8.h"
#include "src/json/write.h"

namespace json {
namespace bind {

namespace {

thread_local const Scope* tlsScope = nullptr;

// The text of a string value: the body's bytes for one left out.
std::string_view TextOf(const boost::json::value& v) {
  if (tlsScope != nullptr) {
    if (const BindDoc::Text* t = tlsScope->doc.TextOf(v)) return t->bytes;
  }
  return std::string_view(v.get_string().data(), v.get_string().size());
}

errors::Error TypeError(const boost::json::value& v, std::string_view field, const char* type) {
  return errors::Error::New("json: cannot unmarshal " + KindName(v) + " into field " + std::string(field) +
                            " of type " + type);
}

// A number read as double, named in a message as the body wrote it where
// the binding knows that, else as it was read.
std::string NumberText(const boost::json::value& v) {
  if (tlsScope != nullptr) {
    if (const std::string* lit = tlsScope->doc.LiteralOf(v)) return *lit;
  }
  if (!std::isfinite(v.get_double())) return v.get_double() > 0 ? "+Inf" : "-Inf";
  return Marshal(v);
}

}  // namespace

Scope::Scope(const BindDoc& d, std::deque<std::string>& k) : doc(d), keep(k), prev_(tlsScope) { tlsScope = this; }
Scope::~Scope() { tlsScope = prev_; }

// A null member leaves the destination as it was.
errors::Error Assign(std::string& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return errors::Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  const BindDoc::Text* body = tlsScope != nullptr ? tlsScope->doc.TextOf(v) : nullptr;
  const std::string_view s = body != nullptr ? body->bytes : TextOf(v);
  // Valid text, by far the common case, is copied as it is in one go.
  const size_t bad = body != nullptr && body->ascii ? s.size() : ValidUpTo(s, 0);
  if (bad == s.size()) dst.assign(s);
  else dst = RepairUTF8(s, bad);
  return errors::Error();
}

errors::Error Assign(std::string_view& dst, const boost::json::value& v, std::string_view field) {
  if (tlsScope == nullptr) throw std::logic_error("json_bind: a string_view member bound outside BindJSON");
  if (v.is_null()) return errors::Error();
  if (!v.is_string()) return TypeError(v, field, "string");
  const BindDoc::Text* body = tlsScope->doc.TextOf(v);
  const std::string_view s = body != nullptr ? body->bytes : TextOf(v);
  const size_t bad = body != nullptr && body->ascii ? s.size() : ValidUpTo(s, 0);
  if (body != nullptr && bad == s.size()) {
    dst = s;
    return errors::Error();
  }
  // The document's own strings end with it; the copy lasts as long as `keep`.
  tlsScope->keep.push_back(bad == s.size() ? std::string(s) : RepairUTF8(s, bad));
  dst = tlsScope->keep.back();
  return errors::Error();
}

errors::Error Assign(int64_t& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return errors::Error();
  if (v.is_int64()) {
    dst = v.get_int64();
    return errors::Error();
  }
  if (v.is_uint64()) {
    if (v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      dst = static_cast<int64_t>(v.get_uint64());
      return errors::Error();
    }
    return errors::Error::New("json: cannot unmarshal number " + std::to_string(v.get_uint64()) +
                              " into field " + std::string(field) + " of type int64");
  }
  if (v.is_double()) {
    // Fractions, exponents and integers beyond 64 bits all land here.
    return errors::Error::New("json: cannot unmarshal number " + NumberText(v) + " into field " +
                              std::string(field) + " of type int64");
  }
  return TypeError(v, field, "int64");
}

errors::Error Assign(bool& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return errors::Error();
  if (!v.is_bool()) return TypeError(v, field, "bool");
  dst = v.get_bool();
  return errors::Error();
}

errors::Error Assign(double& dst, const boost::json::value& v, std::string_view field) {
  if (v.is_null()) return errors::Error();
  if (v.is_int64()) dst = static_cast<double>(v.get_int64());
  else if (v.is_uint64()) dst = static_cast<double>(v.get_uint64());
  else if (!v.is_double()) return TypeError(v, field, "float64");
  else if (!std::isfinite(v.get_double())) {
    // Beyond the range of a double, which is read as infinity.
    return errors::Error::New("json: cannot unmarshal number " + NumberText(v) + " into field " +
                              std::string(field) + " of type float64");
  } else {
    dst = v.get_double();
  }
  return errors::Error();
}

errors::Error ReadAndAssign(std::string_view body, std::deque<std::string>& keep,
                            const std::function<errors::Error(const std::vector<Member>&)>& assign) {
  BindDoc doc;
  if (errors::Error err = ReadBindDoc(body, doc)) return err;
  Scope scope(doc, keep);
  return assign(doc.members());
}

}  // namespace bind
}  // namespace json
