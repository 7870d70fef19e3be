// The document tree the configuration store reads (its messages are tested
// with the store, in tests/stratum).
#include "src/json/tree.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadTree, KeepsEveryMemberInOrderAndNumbersAsWritten) {
  json::TreeNode root;
  ASSERT_FALSE(json::ReadTree(R"( {"b": 1, "A": [1.50, -0, 1e400, true, null], "b": {"x": "\u00e9", "x": 2}} )", root));
  ASSERT_EQ(root.type, json::TreeNode::Object);
  ASSERT_EQ(root.members.size(), 3u);
  EXPECT_EQ(root.members[0].first, "b");
  EXPECT_EQ(root.members[0].second.type, json::TreeNode::Number);
  EXPECT_EQ(root.members[0].second.text, "1");
  EXPECT_EQ(root.members[1].first, "A");
  const json::TreeNode& a = root.members[1].second;
  ASSERT_EQ(a.type, json::TreeNode::Array);
  ASSERT_EQ(a.items.size(), 5u);
  EXPECT_EQ(a.items[0].text, "1.50");
  EXPECT_EQ(a.items[1].text, "-0");
  EXPECT_EQ(a.items[2].text, "1e400");
  EXPECT_EQ(a.items[3].type, json::TreeNode::Bool);
  EXPECT_TRUE(a.items[3].b);
  EXPECT_EQ(a.items[4].type, json::TreeNode::Null);
  // A repeated key is a second member, at its own place, inside too.
  const json::TreeNode& b = root.members[2].second;
  EXPECT_EQ(root.members[2].first, "b");
  ASSERT_EQ(b.members.size(), 2u);
  EXPECT_EQ(b.members[0].second.type, json::TreeNode::String);
  EXPECT_EQ(b.members[0].second.text, "\xc3\xa9");
  EXPECT_EQ(b.members[1].second.text, "2");
  // Long keys and strings whole.
  const std::string big(100000, 'k');
  ASSERT_FALSE(json::ReadTree("{\"" + big + "\":\"" + big + "\"}", root));
  ASSERT_EQ(root.members.size(), 1u);
  EXPECT_EQ(root.members[0].first, big);
  EXPECT_EQ(root.members[0].second.text, big);
}

}  // namespace
