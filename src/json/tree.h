// A JSON document read as written: every object member kept, repeated keys
// included, in input order, and numbers as their literals. The
// configuration store applies members one by one, so that the last of two
// members naming the same field wins whatever their letter case, and reads
// each number in the type its field has.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace json {

// One value of the tree.
struct TreeNode {
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool b = false;
  std::string text;  // the string, or the number's literal
  std::vector<TreeNode> items;
  std::vector<std::pair<std::string, TreeNode>> members;
};

// Reads `text`, one value with nothing but white space after it, into
// `out`. Half a surrogate pair in a \u escape reads as U+FFFD. Errors:
// "json: unexpected end of JSON input"; "json: <the parser's message> at
// offset N", with ": invalid character 'x'" where a byte is to blame; "json:
// invalid character 'x' after top-level value at offset N".
errors::Error ReadTree(std::string_view text, TreeNode& out);

}  // namespace json
