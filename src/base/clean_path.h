// Lexical cleaning of slash-separated paths, as URL paths, the local file
// system and the database location all clean theirs.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Repeated "/" collapsed, "." dropped, ".." resolved (never above "/" for a
// rooted path; kept at the front of an unrooted one), no trailing "/"; the
// empty path becomes ".". Works on bytes: nothing but "/" and "." counts.
std::string CleanPath(std::string_view p);

// CleanPath(a + "/" + b), with empty parts left out; "" when both are.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
