#include "src/base/media_type.h"

#include "src/base/equal_fold.h"

namespace base {

bool MediaTypeIs(std::string_view content_type, std::string_view want) {
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  return EqualFoldASCII(t, want);
}

}  // namespace base
