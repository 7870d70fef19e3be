// Member-by-member assignment behind Context::BindJSON. Included by
// context.h; not meant to be included on its own.
#pragma once

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/object.hpp>

#include "src/web/json.h"  // EqualFoldASCII, KindName

namespace web {
namespace json_bind {

// Each Assign returns the reader's message for a value that does not fit.
Error Assign(std::string& dst, const boost::json::value& v, std::string_view field);
// A text that stays valid until the request ends, the body's own bytes
// where the text stands in it unchanged (no copy of a large member).
// Only inside BindJSON (a fault otherwise).
Error Assign(std::string_view& dst, const boost::json::value& v, std::string_view field);
Error Assign(int64_t& dst, const boost::json::value& v, std::string_view field);
Error Assign(bool& dst, const boost::json::value& v, std::string_view field);
Error Assign(double& dst, const boost::json::value& v, std::string_view field);

}  // namespace json_bind

template <class T>
Error Context::BindJSON(T& out, std::initializer_list<JSONField<T>> fields) {
  std::vector<JSONField<T>> fs(fields);
  return BindJSONImpl([&out, fs](const std::vector<JSONMember>& members) -> Error {
    // Members in document order, a repeated key too: the last one written
    // wins, and a member that does not fit is refused even when a later one
    // of the same name would.
    for (const auto& m : members) {
      for (const auto& f : fs) {
        if (!json_bind::EqualFoldASCII(m.key, f.name)) continue;
        Error err = std::visit(
            [&](auto member) { return json_bind::Assign(out.*member, *m.value, f.name); },
            f.member);
        if (err) return err;
        break;
      }
    }
    return Error();
  });
}

}  // namespace web
