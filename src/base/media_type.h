// Matching the media type of a Content-Type value.
#pragma once

#include <string_view>

namespace base {

// Whether the media type of `content_type` (what comes before any ";",
// spaces and tabs around it trimmed) is `want`, ASCII letters matched
// without regard to case: "Text/HTML; charset=utf-8" is "text/html".
bool MediaTypeIs(std::string_view content_type, std::string_view want);

}  // namespace base
