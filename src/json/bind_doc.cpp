#include "src/json/bind_doc.h"

#include "src/json/leave_out_handler.h"
#include "src/json/prescan.h"
#include "src/json/read.h"
#include "src/json/utf8.h"

namespace json {

errors::Error ReadBindDoc(std::string_view body, BindDoc& out) {
  out.value_ = nullptr;
  out.members_.clear();
  out.texts_.clear();
  out.literals_.clear();
  size_t start = 0;
  while (start < body.size() && IsSpace(body[start])) ++start;
  if (start == body.size()) return errors::ErrEOF;
  const std::string_view doc = body.substr(start);
  // Mending changes bytes inside escapes only, which the left-out texts
  // hold none of: their places stay, the megabytes of a chunk's text need
  // no look for escapes, and the texts are viewed in the body itself.
  const std::vector<LongText> texts = FindLongTexts(doc);
  std::string mended;
  size_t at = 0;
  for (const LongText& t : texts) {
    MendSurrogates(doc, at, t.open, mended);
    at = t.close;
  }
  std::string_view parsed = MendSurrogates(doc, at, doc.size(), mended) ? std::string_view(mended) : doc;
  LeaveOutParse p;
  boost::system::error_code ec;
  if (!ParseLeavingOut(parsed, doc, texts, p, ec)) {
    if (ec) return ReadError(doc, ec);
    // Not what the structure scan took it for: mended and parsed whole instead.
    p = LeaveOutParse();
    mended.clear();
    parsed = MendSurrogates(doc, mended) ? std::string_view(mended) : doc;
    if (!ParseLeavingOut(parsed, doc, {}, p, ec)) return ReadError(doc, ec);
  }
  out.value_ = std::move(p.value);
  if (!p.top_object) {
    return errors::Error::New("json: cannot unmarshal " + KindName(out.value_) + " into an object");
  }
  const boost::json::array& a = out.value_.get_array();
  out.members_.reserve(a.size() / 2);
  for (size_t i = 0; i + 1 < a.size(); i += 2) {
    out.members_.push_back({std::string_view(a[i].get_string().data(), a[i].get_string().size()), &a[i + 1]});
  }
  for (auto& e : p.left_out) out.texts_.emplace_back(out.members_[e.member].value, e.text);
  for (auto& e : p.literals) out.literals_.emplace_back(out.members_[e.member].value, std::move(e.text));
  return errors::Error();
}

}  // namespace json
