#include "src/webdav/if_header.h"

namespace webdav {

namespace {

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
}

// "<...>" at the front: its inside.
std::optional<std::string> angled(std::string_view& s) {
  if (s.empty() || s.front() != '<') return std::nullopt;
  size_t end = s.find('>');
  if (end == std::string_view::npos) return std::nullopt;
  std::string v(s.substr(1, end - 1));
  s.remove_prefix(end + 1);
  return v;
}

}  // namespace

std::optional<std::vector<IfList>> ParseIf(std::string_view s) {
  std::vector<IfList> out;
  std::string tag;
  bool tagged = false;
  skipSpace(s);
  if (s.empty()) return std::nullopt;
  while (!s.empty()) {
    if (s.front() == '<') {
      auto t = angled(s);
      if (!t) return std::nullopt;
      // Tagged and untagged lists are not mixed in one header.
      if (!out.empty() && !tagged) return std::nullopt;
      tagged = true;
      tag = *t;
      skipSpace(s);
      if (s.empty() || s.front() != '(') return std::nullopt;
      continue;
    }
    if (s.front() != '(') return std::nullopt;
    if (tagged && tag.empty()) return std::nullopt;
    s.remove_prefix(1);
    IfList list;
    list.tag = tag;
    for (;;) {
      skipSpace(s);
      if (s.empty()) return std::nullopt;
      if (s.front() == ')') {
        s.remove_prefix(1);
        break;
      }
      IfCondition c;
      if (s.starts_with("Not")) {
        c.negate = true;
        s.remove_prefix(3);
        skipSpace(s);
      }
      if (s.empty()) return std::nullopt;
      if (s.front() == '<') {
        auto t = angled(s);
        if (!t) return std::nullopt;
        c.value = *t;
      } else if (s.front() == '[') {
        size_t end = s.find(']');
        if (end == std::string_view::npos) return std::nullopt;
        c.etag = true;
        c.value = std::string(s.substr(1, end - 1));
        s.remove_prefix(end + 1);
      } else {
        return std::nullopt;
      }
      list.conditions.push_back(std::move(c));
    }
    if (list.conditions.empty()) return std::nullopt;
    out.push_back(std::move(list));
    skipSpace(s);
  }
  return out;
}

}  // namespace webdav
