#include "src/base/header_key.h"

#include <string>

#include <gtest/gtest.h>

namespace {

TEST(CanonicalHeaderKey, UpperAfterDashLowerElsewhereTokensOnly) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-content-type-options", "X-Content-Type-Options"},
      {"www-authenticate", "Www-Authenticate"},
      {"Accept-ranges", "Accept-Ranges"},
      {"-a", "-A"},
      {"a--b", "A--B"},
      {"x-1a", "X-1a"},
      {"etag", "Etag"},
      // No token: left as it is.
      {"content type", "content type"},
      {"bad:name", "bad:name"},
      {"x-caf\xc3\xa9", "x-caf\xc3\xa9"},
      {"x\x7f-y", "x\x7f-y"},
      {"x-y\t", "x-y\t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::CanonicalHeaderKey(c.in), c.want) << c.in;
    // Into a buffer that held a longer name before: nothing of it is left.
    std::string out = "previous-header-name-that-is-long";
    base::CanonicalHeaderKeyInto(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

}  // namespace
