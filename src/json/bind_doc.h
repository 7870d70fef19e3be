// A request body read for binding: the members of the JSON object it
// holds, with the long texts among them left in the body rather than
// copied into the document.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "src/errors/error.h"
#include "src/json/member.h"

namespace json {

// The members of the object a body holds, in the order written and with
// every repetition of a key (an object value would keep one member per
// key). The long string values of members that stand in the body as they
// are (no escapes) are not copied: the member holds "" in their place and
// TextOf gives their bytes in the body, which must outlive the document. An
// upload chunk's megabytes of base64 so go from the body to the decoder
// without a copy.
class BindDoc {
 public:
  struct Text {
    std::string_view bytes;
    bool ascii;  // known to hold ASCII only (so valid UTF-8 as it is)
  };
  const std::vector<Member>& members() const { return members_; }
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
  std::vector<Member> members_;
  std::vector<std::pair<const boost::json::value*, Text>> texts_;
  std::vector<std::pair<const boost::json::value*, std::string>> literals_;
};

// Reads `body` into `out`; the errors are ReadObject's (errors::ErrEOF for
// white space only, the scanner's syntax messages, "json: cannot unmarshal
// <kind> into an object").
errors::Error ReadBindDoc(std::string_view body, BindDoc& out);

}  // namespace json
