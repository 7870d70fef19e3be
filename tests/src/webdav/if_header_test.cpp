// The If header's grammar: untagged and tagged lists, Not, tokens and
// entity tags, and what does not parse.
#include "src/webdav/if_header.h"

#include <gtest/gtest.h>

namespace {

using webdav::ParseIf;

TEST(WebDAVIfHeader, ReadsListsConditionsAndTags) {
  auto l = ParseIf(
      "(<opaquelocktoken:a-b> [\"etag 1\"]) (Not <DAV:no-lock> [W/\"x\"])");
  ASSERT_TRUE(l);
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0].tag, "");
  ASSERT_EQ((*l)[0].conditions.size(), 2u);
  EXPECT_EQ((*l)[0].conditions[0].value, "opaquelocktoken:a-b");
  EXPECT_FALSE((*l)[0].conditions[0].etag);
  EXPECT_TRUE((*l)[0].conditions[1].etag);
  EXPECT_EQ((*l)[0].conditions[1].value, "\"etag 1\"");
  EXPECT_TRUE((*l)[1].conditions[0].negate);
  EXPECT_EQ((*l)[1].conditions[1].value, "W/\"x\"");

  auto t = ParseIf("<http://h/dav/a> (<t1>) (<t2>) <http://h/dav/b> ([\"e\"])");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].tag, "http://h/dav/a");
  EXPECT_EQ((*t)[1].tag, "http://h/dav/a");
  EXPECT_EQ((*t)[2].tag, "http://h/dav/b");
}

TEST(WebDAVIfHeader, RefusesWhatDoesNotParse) {
  const char* bad[] = {"", "  ", "()", "(<a>", "<http://h/x>", "(<a>) <http://h/x> (<b>)", "([\"e\")",
                       "(Not)", "(token)", "<http://h/x> <http://h/y> (<a>)"};
  for (const char* h : bad) EXPECT_FALSE(ParseIf(h)) << h;
}

}  // namespace
