#include "src/web/forwarded_prefix.h"

#include "src/base/clean_path.h"
#include "src/web/context.h"

namespace web {

namespace {

// Path characters kept as they are: nothing that could end the header it
// lands in, start a query or escape, or be read as markup.
bool safePrefixChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '-';
}

}  // namespace

std::string CleanForwardedPrefix(std::string_view header) {
  std::string prefix = base::CleanPath(header);
  if (prefix == ".") return "";
  std::string safe;
  for (char ch : prefix) {
    if (!safePrefixChar(ch)) continue;
    if (ch == '/' && !safe.empty() && safe.back() == '/') continue;
    safe.push_back(ch);
  }
  while (!safe.empty() && safe.back() == '/') safe.pop_back();
  return safe;
}

std::string ForwardedPrefix(const Context& c) {
  std::string p = CleanForwardedPrefix(c.GetHeader("X-Forwarded-Prefix"));
  return p.starts_with('/') ? p : std::string();
}

}  // namespace web
