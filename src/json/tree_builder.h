// Building a TreeNode from the parser's events, behind ReadTree: the SAX
// handler, and the parse that runs Boost's parser with it (defined in
// basic_parsers.cpp, the one file that compiles that parser). For tree.cpp
// and basic_parsers.cpp only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string_view.hpp>

#include "src/json/tree.h"

namespace json {

// Builds a TreeNode from the parser's events; limits are left to the
// parser's options.
class TreeBuilder {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  TreeNode root;

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) {
    stack_.emplace_back().type = TreeNode::Object;
    return true;
  }
  bool on_object_end(std::size_t, boost::json::error_code&) { return pop(); }
  bool on_array_begin(boost::json::error_code&) {
    stack_.emplace_back().type = TreeNode::Array;
    return true;
  }
  bool on_array_end(std::size_t, boost::json::error_code&) { return pop(); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    keys_.push_back(std::move(buf_));
    buf_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    TreeNode n;
    n.type = TreeNode::String;
    n.text = std::move(buf_);
    buf_.clear();
    return add(std::move(n));
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_uint64(uint64_t, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_double(double, boost::json::string_view s, boost::json::error_code&) { return number(s); }
  bool on_bool(bool b, boost::json::error_code&) {
    TreeNode n;
    n.type = TreeNode::Bool;
    n.b = b;
    return add(std::move(n));
  }
  bool on_null(boost::json::error_code&) { return add(TreeNode{}); }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  bool number(boost::json::string_view s) {
    buf_.append(s.data(), s.size());
    TreeNode n;
    n.type = TreeNode::Number;
    n.text = std::move(buf_);
    buf_.clear();
    return add(std::move(n));
  }
  bool pop() {
    TreeNode n = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(n));
  }
  bool add(TreeNode n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (stack_.back().type == TreeNode::Array) {
      stack_.back().items.push_back(std::move(n));
    } else {
      stack_.back().members.emplace_back(std::move(keys_.back()), std::move(n));
      keys_.pop_back();
    }
    return true;
  }

  std::vector<TreeNode> stack_;
  std::vector<std::string> keys_;
  std::string buf_;
};

// Parses `text` as its last part (nothing more to come) with `opt` into
// `out`; the bytes the parser used, with `ec` as it left it.
size_t ParseTree(std::string_view text, const boost::json::parse_options& opt, TreeNode& out,
                 boost::system::error_code& ec);

}  // namespace json
