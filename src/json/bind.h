// Binding a JSON object's members to the fields of a record, member by
// member in the order written: what Context::BindJSON does with a request
// body.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "src/base/equal_fold.h"
#include "src/errors/error.h"
#include "src/json/member.h"

namespace json {

class BindDoc;

namespace bind {

// One field of a record: its JSON name (matched without regard to ASCII
// case) and where the value goes. A std::string_view member views text
// that lives as long as the binding's `keep` (for large texts that need no
// copy of their own).
template <class T>
struct Field {
  std::string_view name;
  std::variant<std::string T::*, int64_t T::*, bool T::*, double T::*, std::string_view T::*> member;
};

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

// Each Assign returns the reader's message for a value that does not fit
// ("json: cannot unmarshal <kind> into field <field> of type <type>", a
// number named as written); a null leaves `dst` as it was. Text with
// invalid UTF-8 is taken with U+FFFD in place of each bad byte.
errors::Error Assign(std::string& dst, const boost::json::value& v, std::string_view field);
// A text that stays valid as long as the Scope's `keep`, the body's own
// bytes where the text stands in it unchanged (no copy of a large member).
// Only inside a Scope (std::logic_error otherwise: a fault).
errors::Error Assign(std::string_view& dst, const boost::json::value& v, std::string_view field);
errors::Error Assign(int64_t& dst, const boost::json::value& v, std::string_view field);
errors::Error Assign(bool& dst, const boost::json::value& v, std::string_view field);
errors::Error Assign(double& dst, const boost::json::value& v, std::string_view field);

// Assigns `members` to the fields of `out` they name, in document order, a
// repeated key too: the last one written wins, and a member that does not
// fit is refused (its Assign error) even when a later one of the same name
// would fit. Members no field names are passed over.
template <class T>
errors::Error AssignAll(T& out, const std::vector<Field<T>>& fields, const std::vector<Member>& members) {
  for (const auto& m : members) {
    for (const auto& f : fields) {
      if (!base::EqualFoldASCII(m.key, f.name)) continue;
      errors::Error err = std::visit([&](auto member) { return Assign(out.*member, *m.value, f.name); }, f.member);
      if (err) return err;
      break;
    }
  }
  return errors::Error();
}

// Reads `body` (ReadBindDoc, whose errors it returns) and calls `assign`
// with its members inside a Scope whose texts last as long as `keep`;
// returns what `assign` returns.
errors::Error ReadAndAssign(std::string_view body, std::deque<std::string>& keep,
                            const std::function<errors::Error(const std::vector<Member>&)>& assign);

}  // namespace bind
}  // namespace json
