#include "src/base/media_type.h"

#include "src/base/equal_fold.h"
#include "src/base/http_space.h"

namespace base {

bool MediaTypeIs(std::string_view content_type, std::string_view want) {
  return EqualFoldASCII(TrimHTTPSpace(content_type.substr(0, content_type.find(';'))), want);
}

}  // namespace base
