#include "src/base/media_type.h"

#include <gtest/gtest.h>

namespace {

TEST(MediaTypeIs, ComparesTheTypeBeforeParameters) {
  struct {
    const char* content_type;
    const char* want;
    bool is;
  } cases[] = {
      {"text/html", "text/html", true},
      {"text/html; charset=utf-8", "text/html", true},
      {"Text/HTML;charset=utf-8", "text/html", true},
      {" \ttext/xml \t; charset=utf-8", "text/xml", true},
      {"text/html", "TEXT/HTML", true},
      {"text/htmlx", "text/html", false},
      {"text/html-x; charset=utf-8", "text/html", false},
      {"text/plain; charset=utf-8", "text/html", false},
      {"text /html", "text/html", false},
      {"; text/html", "text/html", false},
      {"xtext/html", "text/html", false},
      {"", "text/html", false},
      {"application/xhtml+xml", "text/html", false},
  };
  for (const auto& c : cases) EXPECT_EQ(base::MediaTypeIs(c.content_type, c.want), c.is) << c.content_type;
}

}  // namespace
