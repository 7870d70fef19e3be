// Parsing a body with its long texts left out, behind ReadBindDoc: the SAX
// handler, and the parse that runs Boost's parser with it (defined in
// basic_parsers.cpp, the one file that compiles that parser). For
// bind_doc.cpp and basic_parsers.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/error.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value_stack.hpp>

#include "src/json/bind_doc.h"
#include "src/json/prescan.h"

namespace json {

// Builds the value as Boost's own parser does (the same value_stack calls),
// except at the top-level object and for the long texts of its member
// values. The object is built as an array of keys and values in turn, so
// that no member is lost to a later one with the same key. The parser is
// given the document without the long texts' content, and each comes in as
// "" while its bytes are noted by the member's place. The numbers of
// members that come as double are noted by place as written.
class LeaveOutHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  struct Noted {
    size_t member;
    BindDoc::Text text;
  };
  struct Literal {
    size_t member;
    std::string text;
  };

  boost::json::value_stack st;
  std::vector<Noted> left_out;
  std::vector<Literal> literals;
  // The first value is an object, built as the array of its members.
  bool top_object = false;
  // The text whose content the parser skips next: the next string it
  // reports must be that one, empty, as a top-level member value.
  std::optional<BindDoc::Text> pending;
  // The document's structure was not what FindLongTexts took it for.
  bool confused = false;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    if (pending) return Confused();
    if (depth_ == 0) top_object = true;
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t n, boost::system::error_code&) {
    if (pending) return Confused();
    --depth_;
    if (depth_ == 0) st.push_array(2 * n);
    else st.push_object(n);
    return true;
  }
  bool on_array_begin(boost::system::error_code&) {
    if (pending) return Confused();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t n, boost::system::error_code&) {
    if (pending) return Confused();
    --depth_;
    st.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending) return Confused();
    st.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) {
      ++members_;
      st.push_string(s);  // an element of the members' array
    } else {
      st.push_key(s);
    }
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    if (pending && !s.empty()) return Confused();
    st.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t n, boost::system::error_code&) {
    if (pending) {
      if (!AtTop() || n != 0 || !s.empty()) return Confused();
      left_out.push_back({members_ - 1, *pending});
      pending.reset();
      st.push_string({});
      return true;
    }
    st.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view, boost::system::error_code&) {
    if (pending) return Confused();
    number_.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view, boost::system::error_code&) {
    if (pending) return Confused();
    number_.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    if (pending) return Confused();
    if (AtTop()) {
      number_.append(s.data(), s.size());
      literals.push_back({members_ - 1, std::move(number_)});
    }
    number_.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, boost::system::error_code&) {
    if (pending) return Confused();
    st.push_bool(b);
    return true;
  }
  bool on_null(boost::system::error_code&) {
    if (pending) return Confused();
    st.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  bool Confused() {
    confused = true;
    return false;  // stops the parser
  }
  // Inside the top-level object, not in a value nested in it.
  bool AtTop() const { return top_object && depth_ == 1; }

  size_t depth_ = 0;
  size_t members_ = 0;  // of the top-level object so far
  std::string number_;  // the parts of a member's number so far
};

// What ParseLeavingOut built.
struct LeaveOutParse {
  boost::json::value value;  // the members' array when top_object
  bool top_object = false;
  std::vector<LeaveOutHandler::Noted> left_out;
  std::vector<LeaveOutHandler::Literal> literals;
};

// Parses `doc` (its first value) leaving out `texts`; false with `ec` on a
// parse error, false with `ec` clear when the handler was confused. The
// texts are noted as views into `body`, which holds the same bytes there.
bool ParseLeavingOut(std::string_view doc, std::string_view body, const std::vector<LongText>& texts,
                     LeaveOutParse& out, boost::system::error_code& ec);

}  // namespace json
