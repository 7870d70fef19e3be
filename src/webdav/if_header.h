// The If request header (lock tokens and entity tags a request makes its
// changes depend on), parsed into its lists.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webdav {

struct IfCondition {
  bool negate = false;
  bool etag = false;   // an entity tag; otherwise a state token (a lock token)
  std::string value;   // the token, or the entity tag as written (quotes kept)
};

struct IfList {
  std::string tag;  // the resource tag as written ("" for an untagged list)
  std::vector<IfCondition> conditions;
};

// The lists of an If header; nullopt when it does not parse.
std::optional<std::vector<IfList>> ParseIf(std::string_view header);

}  // namespace webdav
