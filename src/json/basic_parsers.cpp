// The parses that run Boost's SAX parser with this component's handlers.
//
// The readers need handlers of their own: Boost's parser and stream_parser
// build a boost::json::value, which keeps one member per key and not a
// number's literal, and cannot be fed a body with its long texts left out.
// In Boost 1.81 basic_parser.hpp only declares basic_parser<Handler>; the
// definitions of its members are in basic_parser_impl.hpp, which Boost's
// documentation tells the user of a custom handler to include. It is
// included here and nowhere else. The runs of the parser stay in the same
// file as its definitions (rather than calling one explicit instantiation
// from the readers), so that the compiler still fits them to each call, as
// when each reader compiled the parser itself: small bodies are bound at
// the same speed.
#include <boost/json/basic_parser_impl.hpp>

#include "src/json/leave_out_handler.h"
#include "src/json/read.h"  // ReadOptions
#include "src/json/tree_builder.h"

namespace json {

bool ParseLeavingOut(std::string_view doc, std::string_view body, const std::vector<LongText>& texts,
                     LeaveOutParse& out, boost::system::error_code& ec) {
  boost::json::basic_parser<LeaveOutHandler> p(ReadOptions());
  p.handler().st.reset();
  // As stream_parser's write_some and finish: the first value only.
  size_t at = 0;
  for (const LongText& t : texts) {
    // Up to and with the opening quote; the parser waits inside the string.
    const size_t want = t.open + 1 - at;
    const size_t used = p.write_some(true, doc.data() + at, want, ec);
    if (p.handler().confused) {
      ec = {};
      return false;
    }
    if (ec) return false;
    if (p.done() || used != want) break;  // the first value ended before it
    p.handler().pending = BindDoc::Text{body.substr(t.open + 1, t.close - t.open - 1), t.ascii};
    at = t.close;  // the closing quote comes next
  }
  if (!p.done()) {
    p.write_some(true, doc.data() + at, doc.size() - at, ec);
    if (!ec && !p.done() && !p.handler().confused) p.write_some(false, nullptr, 0, ec);
  }
  if (p.handler().confused || p.handler().pending) {
    ec = {};
    return false;
  }
  if (ec) return false;
  out.value = p.handler().st.release();
  out.top_object = p.handler().top_object;
  out.left_out = std::move(p.handler().left_out);
  out.literals = std::move(p.handler().literals);
  return true;
}

size_t ParseTree(std::string_view text, const boost::json::parse_options& opt, TreeNode& out,
                 boost::system::error_code& ec) {
  boost::json::basic_parser<TreeBuilder> p(opt);
  const size_t n = p.write_some(false, text.data(), text.size(), ec);
  out = std::move(p.handler().root);
  return n;
}

}  // namespace json
