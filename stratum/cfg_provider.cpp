/*
 * Puts JSON onto the template tree in two passes. A Boost.JSON push parser feeds a handler that
 * builds a plain node tree; once the whole text has been accepted, a recursive reader walks that
 * tree in step with the type description and writes the values. Syntax errors thus come before the
 * first write, while a value of the wrong type is noted and the walk goes on. The text and file
 * sources end in the same read function. Output takes the opposite way, through the shared tree
 * walker with a JSON spelling.
 */
#include "stratum/cfg_provider.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "src/web/json.h"

namespace stratum {

namespace {

// An ordered JSON tree that keeps every object member, duplicates included,
// in input order: the members are applied one by one, so the last of two
// members naming the same field wins whatever their letter case.
struct JNode {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  std::string text;  // the string, or the number's literal
  std::vector<JNode> items;
  std::vector<std::pair<std::string, JNode>> members;
};

// Parser handler. A begin event opens a node on stack_, the matching end event closes it and
// passes it to its parent through add, and scalars go to add directly. No callback returns false,
// so parsing is not stopped from here.
class TreeBuilder {
 public:
  // The parser expects these four limits of its handler; the largest size_t means no key, string
  // or container is refused for its size.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  JNode root;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    stack_.emplace_back().type = JNode::Object;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return pop(); }
  bool on_array_begin(boost::json::error_code&) {
    stack_.emplace_back().type = JNode::Array;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return pop(); }
  // A key may arrive in pieces. They collect in buf_, and on_key brings the last one.
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    // The key waits here until its value is complete, which for a nested object is many events
    // later.
    keys_.push_back(std::move(buf_));
    // A moved-from string has an unspecified value, so it is emptied before the next token
    // collects into it.
    buf_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    JNode n;
    n.type = JNode::String;
    n.text = std::move(buf_);
    buf_.clear();
    return add(std::move(n));
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  // The converted number is ignored and its literal kept, so the target type decides later: 1.0 is
  // refused for an integer field, and an integer beyond int64 can still be read as a double.
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_bool(bool b, boost::json::error_code&) {
    JNode n;
    n.type = JNode::Bool;
    n.b = b;
    return add(std::move(n));
  }
  bool on_null(boost::json::error_code&) { return add(JNode{}); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  bool number(boost::json::string_view s) {
    buf_.append(s.data(), s.size());
    JNode n;
    n.type = JNode::Number;
    n.text = std::move(buf_);
    buf_.clear();
    return add(std::move(n));
  }
  // The node is taken off the stack before add runs, so that add finds the parent on top, or an
  // empty stack if the outermost value has just ended.
  bool pop() {
    JNode n = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(n));
  }
  // For {"a":[1]} the object and the array are opened in turn, 1 goes into the array's items, the
  // closed array takes the key "a", and the closed object becomes root.
  bool add(JNode n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back().type == JNode::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      // The last key belongs to the innermost open object, because objects nested in this value
      // have used up their own keys by now.
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(n));
      keys_.pop_back();
    }
    return true;
  }

  // Containers still open, outermost first.
  std::vector<JNode> stack_;
  std::vector<std::string> keys_;
  // Text of the token being read, shared by keys, strings and numbers; it must be empty between
  // tokens.
  std::string buf_;
};

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "'x'" for a printable byte, "'\xff'" otherwise.
std::string Quoted(char ch) {
  // Where char is signed, a byte above 0x7f would otherwise be negative and print with leading ff
  // digits. The longest result, such as '\xff', takes seven bytes with its terminator.
  unsigned char c = static_cast<unsigned char>(ch);
  char buf[8];
  std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7f ? "'%c'" : "'\\x%02x'", c);
  return buf;
}

errors::Error Parse(std::string_view text, JNode& out) {
  // Lives as long as the function because text may be pointed at it below.
  std::string repaired;
  // Half a surrogate pair reads as U+FFFD rather than refusing the file.
  if (web::MendSurrogates(text, repaired)) text = repaired;
  boost::json::parse_options opt;
  // Replaces the library's default of 32 levels. The limit still bounds the recursion over the
  // node tree.
  opt.max_depth = 10000;
  boost::json::basic_parser<TreeBuilder> p(opt);
  boost::json::error_code ec;
  // The false says that no more text will follow, so a text that breaks off gives the incomplete
  // error. Parsing stops after one complete value, with n characters consumed.
  std::size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec == boost::json::error::incomplete) {
    return errors::Error::New("json: unexpected end of JSON input");
  }
  if (ec) {
    std::string msg = "json: " + ec.message() + " at offset " + std::to_string(n);
    if (n < text.size()) msg += ": invalid character " + Quoted(text[n]);
    return errors::Error::New(msg);
  }
  // Only white space may follow the value: "{} x" is refused with offset 3.
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsJSONSpace(text[i])) {
      return errors::Error::New("json: invalid character " + Quoted(text[i]) +
                                " after top-level value at offset " + std::to_string(i));
    }
  }
  out = std::move(p.handler().root);
  return {};
}

// Compares byte by byte and folds A to Z alone, so accented letters in UTF-8 must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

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
      // An empty name marks a field left out of JSON; without this test the key "" would reach it.
      if (n.empty()) continue;
      if (n == key) return &f;
      // Remembered rather than returned, as a later field may match exactly: with fields "name"
      // and "Name", the key "Name" takes the second and "NAME" the first.
      if (folded == nullptr && EqualFoldASCII(n, key)) folded = &f;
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
  if (errors::Error err = Parse(text, root)) return err;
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
