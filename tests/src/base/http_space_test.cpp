#include "src/base/http_space.h"

#include <gtest/gtest.h>

namespace {

// Only spaces and tabs count: the other control bytes are part of the value
// (a header value cannot hold CR or LF, and a vertical tab is no separator).
TEST(TrimHTTPSpace, SpacesAndTabsAtEitherEndOnly) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},          {" \t ", ""},        {"a", "a"},
      {" a b ", "a b"},  {"\ta\t", "a"},      {"\va\r", "\va\r"},
      {" \na\n ", "\na\n"}, {"\xa0" "a", "\xa0" "a"},  // no-break space is a byte of the value
  };
  for (const auto& tc : cases) EXPECT_EQ(base::TrimHTTPSpace(tc.in), tc.want) << '"' << tc.in << '"';
}

}  // namespace
