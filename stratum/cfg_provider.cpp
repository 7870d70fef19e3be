#include "stratum/cfg_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/base/equal_fold.h"
#include "src/json/tree.h"

namespace stratum {

namespace {

// Every member of an object, repeated keys included, in input order: the
// members are applied one by one, so the last of two members naming the
// same field wins whatever their letter case.
using JNode = json::TreeNode;

// Reads a JSON tree onto typed nodes, keeping the first type error and
// applying everything else.
class Reader {
 public:
  // Stays unset as long as no value has been refused.
  errors::Error first;

  // node must be storage of type t, as it is cast by kind without a check. A JSON null resets a
  // pointer, clears a list or map, and leaves records and scalars as they were. where is the path
  // for messages, such as List[0].Name.
  void Apply(const JNode& j, const Type* t, void* node, const std::string& where) {
    switch (t->kind()) {
      case Kind::Pointer: {
        if (j.type == JNode::Null) {
          t->Reset(node);
          return;
        }
        void* e = t->Deref(node);
        // Only a missing referent is created; an existing one is kept, so what an earlier source
        // put there survives unless this one names it.
        if (e == nullptr) e = t->MakeElem(node);
        Apply(j, t->Elem(), e, where);
        return;
      }
      case Kind::Struct: {
        if (j.type == JNode::Null) return;
        if (j.type != JNode::Object) return Mismatch(j, t, where);
        const std::vector<Field>& fields = *t->Fields();
        for (const auto& [key, val] : j.members) {
          const Field* f = Match(fields, key);
          // Members that match no field are skipped without an error.
          if (f == nullptr) continue;
          Apply(val, f->type(), f->access(node), Join(where, f->JSONName()));
        }
        return;
      }
      case Kind::Slice: {
        if (j.type == JNode::Null) {
          t->Clear(node);
          return;
        }
        if (j.type != JNode::Array) return Mismatch(j, t, where);
        // Lists are replaced, not merged: [9] read over [1,2,3] leaves one element. Clearing comes
        // after the type check, so a value that is no array leaves the old list in place.
        t->Clear(node);
        for (std::size_t i = 0; i < j.items.size(); ++i) {
          // The element is appended before it is read, so one of the wrong type still takes its
          // place in the list.
          Apply(j.items[i], t->Elem(), t->Append(node), where + "[" + std::to_string(i) + "]");
        }
        return;
      }
      case Kind::Map: {
        if (j.type == JNode::Null) {
          t->Clear(node);
          return;
        }
        if (j.type != JNode::Object) return Mismatch(j, t, where);
        for (const auto& [key, val] : j.members) {
          // No clearing here: keys from earlier sources that this object lacks stay in the map.
          Apply(val, t->Elem(), t->Put(node, key), Join(where, key));
        }
        return;
      }
      case Kind::Bool:
        if (j.type == JNode::Null) return;
        if (j.type != JNode::Bool) return Mismatch(j, t, where);
        *static_cast<bool*>(node) = j.b;
        return;
      case Kind::Int: {
        if (j.type == JNode::Null) return;
        if (j.type != JNode::Number) return Mismatch(j, t, where);
        // Only a plain integer literal in range: no fraction, no exponent.
        const std::string& s = j.text;
        int64_t v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        // Parsing stops at the first character that is no digit, so 1.5 and 1e3 fail the end
        // check, while 9223372036854775808 fails as out of range.
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return Mismatch(j, t, where);
        *static_cast<int64_t*>(node) = v;
        return;
      }
      case Kind::Float64: {
        if (j.type == JNode::Null) return;
        if (j.type != JNode::Number) return Mismatch(j, t, where);
        // strtod sets errno on a range error but does not clear it on success.
        errno = 0;
        double d = std::strtod(j.text.c_str(), nullptr);
        // Underflow can also report ERANGE, hence the test for infinity: 1e400 is refused, 1e-400
        // is taken as zero.
        if (errno == ERANGE && std::isinf(d)) return Mismatch(j, t, where);
        *static_cast<double*>(node) = d;
        return;
      }
      case Kind::String:
        if (j.type == JNode::Null) return;
        if (j.type != JNode::String) return Mismatch(j, t, where);
        *static_cast<std::string*>(node) = j.text;
        return;
      default:
        // Kinds the store refuses are not read either; the walk reports them.
        return;
    }
  }

 private:
  static std::string Join(const std::string& where, const std::string& name) {
    return where.empty() ? name : where + "." + name;
  }

  // The field a member names: an exact match first, else one that differs
  // only in ASCII letter case.
  static const Field* Match(const std::vector<Field>& fields, const std::string& key) {
    const Field* folded = nullptr;
    for (const Field& f : fields) {
      std::string n = f.JSONName();
      if (n.empty()) continue;
      if (n == key) return &f;
      if (folded == nullptr && base::EqualFoldASCII(n, key)) folded = &f;
    }
    return folded;
  }

  void Mismatch(const JNode& j, const Type* t, const std::string& where) {
    // Later mismatches are dropped, and returning normally lets Apply go on with the next value.
    if (first) return;
    std::string what;
    switch (j.type) {
      case JNode::Null: what = "null"; break;
      case JNode::Bool: what = "bool"; break;
      case JNode::Number: what = "number " + j.text; break;
      case JNode::String: what = "string"; break;
      case JNode::Array: what = "array"; break;
      case JNode::Object: what = "object"; break;
    }
    first = errors::Error::New("json: cannot unmarshal " + what + " into " +
                               (where.empty() ? std::string("the top-level value") : where) +
                               " of type " + t->Name());
  }
};

void WriteString(const std::string& s, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// JSON has no NaN or infinity, so these become null, as do kinds the tree walker cannot write.
const Spelling kJSON{
    ",", "null", "", "{", "}", true, "null", "null", "null", WriteString,
    [](Kind, std::string& out) { out += "null"; },
};

}  // namespace

errors::Error ReadJSONOnto(std::string_view text, const Type* type, void* node) {
  JNode root;
  if (errors::Error err = json::ReadTree(text, root)) return err;
  Reader r;
  r.Apply(root, type, node, "");
  return r.first;
}

errors::Error ReadJSON(std::string_view text, const TemplateRef& tmpl) {
  const Type* t = tmpl.type;
  void* node = tmpl.node;
  // The text is read onto what the template refers to, so a top-level null
  // leaves the tree as it is.
  if (t != nullptr && t->kind() == Kind::Pointer && node != nullptr) {
    // A template that refers to no tree gives null here and is refused below; unlike in Apply,
    // none is created.
    node = t->Deref(node);
    t = t->Elem();
  }
  if (t == nullptr || node == nullptr) {
    return errors::Error::New("json: cannot read onto an absent template");
  }
  return ReadJSONOnto(text, t, node);
}

std::string ToJSON(const Type* type, const void* node) {
  std::string out;
  WriteTree(kJSON, type, node, out);
  return out;
}

errors::Error JSONStrCfg::Load(const TemplateRef& tmpl) { return ReadJSON(content, tmpl); }

// The file is read to its end before parsing starts, so a read error leaves the template as it
// was.
errors::Error JSONCfg::Load(const TemplateRef& tmpl) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::Error::Sys("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before it delivered data; the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::Error::Sys("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, std::size_t(n));
  }
  ::close(fd);
  return ReadJSON(data, tmpl);
}

std::shared_ptr<CfgProvider> JSONStr(std::string content) {
  return std::make_shared<JSONStrCfg>(std::move(content));
}

std::shared_ptr<CfgProvider> JSON(std::string path) {
  return std::make_shared<JSONCfg>(std::move(path));
}

}  // namespace stratum
