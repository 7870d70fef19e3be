#include "src/json/tree.h"

#include <cstdio>

#include <boost/json/error.hpp>

#include "src/json/read.h"  // IsSpace
#include "src/json/tree_builder.h"
#include "src/json/utf8.h"

namespace json {

namespace {

// "'x'" for a printable byte, "'\xff'" otherwise.
std::string Quoted(char ch) {
  unsigned char c = static_cast<unsigned char>(ch);
  char buf[8];
  std::snprintf(buf, sizeof buf, c >= 0x20 && c < 0x7f ? "'%c'" : "'\\x%02x'", c);
  return buf;
}

}  // namespace

errors::Error ReadTree(std::string_view text, TreeNode& out) {
  std::string repaired;
  // Half a surrogate pair reads as U+FFFD rather than refusing the file.
  if (MendSurrogates(text, repaired)) text = repaired;
  boost::json::parse_options opt;
  opt.max_depth = 10000;
  TreeNode root;
  boost::json::error_code ec;
  std::size_t n = ParseTree(text, opt, root, ec);
  if (ec == boost::json::error::incomplete) {
    return errors::Error::New("json: unexpected end of JSON input");
  }
  if (ec) {
    std::string msg = "json: " + ec.message() + " at offset " + std::to_string(n);
    if (n < text.size()) msg += ": invalid character " + Quoted(text[n]);
    return errors::Error::New(msg);
  }
  for (std::size_t i = n; i < text.size(); ++i) {
    if (!IsSpace(text[i])) {
      return errors::Error::New("json: invalid character " + Quoted(text[i]) +
                                " after top-level value at offset " + std::to_string(i));
    }
  }
  out = std::move(root);
  return {};
}

}  // namespace json
