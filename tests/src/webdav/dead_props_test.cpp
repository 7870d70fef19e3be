// DeadProps: properties follow their resource through copies, moves and
// removals (members included, name-prefix siblings not), and a new store
// reads them back.
#include "src/webdav/dead_props.h"

#include <gtest/gtest.h>

#include "tests/support/mem_kv.h"

namespace {

using webdav::DeadProps;

const DeadProps::Name kN{"urn:x", "colour"};

TEST(WebDAVDeadProps, FollowTheirResourceAndNothingElse) {
  testsupport::MemKV kv;
  auto [p, err] = DeadProps::Open(&kv);
  ASSERT_FALSE(err);
  EXPECT_EQ(kv.ns.count("webdavProps"), 0u) << "no bucket before the first property";
  ASSERT_FALSE(p->Remove("/none", kN));
  for (const char* path : {"/a", "/a/b", "/a/b/c", "/a b", "/a-"}) {
    ASSERT_FALSE(p->Put(path, kN, std::string("<colour xmlns=\"urn:x\">") + path + "</colour>"));
  }
  ASSERT_FALSE(p->Move("/a", "/m"));
  EXPECT_TRUE(p->Get("/a").empty());
  EXPECT_TRUE(p->Get("/a/b/c").empty());
  EXPECT_EQ(p->Get("/m/b/c").at(kN), "<colour xmlns=\"urn:x\">/a/b/c</colour>");
  EXPECT_EQ(p->Get("/a b").size(), 1u);
  EXPECT_EQ(p->Get("/a-").size(), 1u);

  ASSERT_FALSE(p->Copy("/m", "/shallow", false));
  EXPECT_EQ(p->Get("/shallow").size(), 1u);
  EXPECT_TRUE(p->Get("/shallow/b").empty());
  ASSERT_FALSE(p->Copy("/m", "/deep", true));
  EXPECT_EQ(p->Get("/deep/b/c").size(), 1u);

  ASSERT_FALSE(p->Drop("/m"));
  EXPECT_TRUE(p->Get("/m/b").empty());
  ASSERT_FALSE(p->Remove("/a b", kN));

  auto [again, err2] = DeadProps::Open(&kv);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(again->Get("/m").empty());
  EXPECT_TRUE(again->Get("/a b").empty());
  EXPECT_EQ(again->Get("/deep/b/c").at(kN), "<colour xmlns=\"urn:x\">/a/b/c</colour>");
  EXPECT_EQ(again->Get("/a-").size(), 1u);
}

TEST(WebDAVDeadProps, AStoreFailureLeavesMemoryAsTheStoreIs) {
  testsupport::MemKV kv;
  kv.maxStringLen = 16;
  auto [p, err] = DeadProps::Open(&kv);
  ASSERT_FALSE(err);
  EXPECT_TRUE(p->Put("/f", kN, std::string(64, 'x')));
  EXPECT_TRUE(p->Get("/f").empty());
}

}  // namespace
