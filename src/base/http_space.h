// HTTP's optional white space (RFC 9110's OWS: spaces and tabs), as it
// stands around header values and the items of their lists. Inline: header
// parsing calls it for every value.
#pragma once

#include <string_view>

namespace base {

// `s` without the spaces and tabs at either end; other control bytes stay.
inline std::string_view TrimHTTPSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace base
