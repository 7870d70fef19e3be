// Reading a request body as one JSON value, the way Context::BindJSON needs,
// and the small helpers every reader of JSON records shares.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "src/errors/error.h"
#include "src/web/json_member.h"

namespace web {

// Reads the first JSON value of `body`; anything after it is ignored.
// "EOF" when the body holds only white space, "unexpected EOF" when it ends
// inside the value, "invalid character ..." for bad syntax.
std::pair<boost::json::value, errors::Error> ReadJSONValue(std::string_view body);

// A \u escape of half a surrogate pair names no character, and Boost's
// parser refuses the whole document for it. Writes `s` into `out` with each
// such escape turned into \ufffd (the same length, so offsets stay), the way
// broken UTF-8 becomes U+FFFD; false, with `out` empty, when there is none.
bool MendSurrogates(std::string_view s, std::string& out);

// ReadJSONValue, then refuses anything but an object ("null" included).
std::pair<boost::json::value, errors::Error> ReadJSONObject(std::string_view body);

// A body read for Context::BindJSON: the members of the object it holds,
// in the order written and with every repetition of a key (an object value
// would keep one member per key), with ReadJSONObject's errors. The long
// string values of members that stand in the body as they are (no escapes)
// are not copied: the member holds "" in their place and TextOf gives their
// bytes in the body, which must outlive the document. An upload chunk's
// megabytes of base64 so go from the body to the decoder without a copy.
class BindDoc {
 public:
  struct Text {
    std::string_view bytes;
    bool ascii;  // known to hold ASCII only (so valid UTF-8 as it is)
  };
  const std::vector<JSONMember>& members() const { return members_; }
  // The body's bytes of a member value left out; null for any other value.
  const Text* TextOf(const boost::json::value& v) const {
    for (const auto& [at, text] : texts_) {
      if (at == &v) return &text;
    }
    return nullptr;
  }
  // A member's number as written in the body, for the numbers read as
  // double (fractions, exponents, integers beyond 64 bits); null otherwise.
  const std::string* LiteralOf(const boost::json::value& v) const {
    for (const auto& [at, text] : literals_) {
      if (at == &v) return &text;
    }
    return nullptr;
  }

 private:
  friend errors::Error ReadBindDoc(std::string_view body, BindDoc& out);
  boost::json::value value_;  // key, value, key, value, ... or the value that is no object
  std::vector<JSONMember> members_;
  std::vector<std::pair<const boost::json::value*, Text>> texts_;
  std::vector<std::pair<const boost::json::value*, std::string>> literals_;
};

// Reads `body` into `out`; the errors are ReadJSONObject's.
errors::Error ReadBindDoc(std::string_view body, BindDoc& out);

namespace json_bind {

// While a Scope is alive on a thread, Assign there finds the texts `doc`
// left out, and gives string_view members texts that last as long as
// `keep`: the body's own bytes where they serve as they are, else a copy
// appended to `keep`.
class Scope {
 public:
  Scope(const BindDoc& doc, std::deque<std::string>& keep);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  const BindDoc& doc;
  std::deque<std::string>& keep;

 private:
  const Scope* prev_;
};

// Case-insensitive comparison of ASCII letters, as member names and header
// names are matched.
inline bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The kind of a value as the readers' messages name it: "null", "bool",
// "number", "string", "array", "object".
std::string KindName(const boost::json::value& v);

}  // namespace json_bind

}  // namespace web
