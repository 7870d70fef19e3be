// The cache of verified credentials: keys that stand for exactly one
// (user, password) pair and mean nothing outside this process, lifetime,
// bound and drops.
#include "src/apppasswords/verified_cache.h"

#include <gtest/gtest.h>

#include "tests/support/error_assert.h"

namespace {

using apppasswords::VerifiedCache;

struct Env {
  int64_t now = 5000;
  std::unique_ptr<VerifiedCache> cache;
  explicit Env(int64_t ttl = 1000, size_t max = 3) {
    auto [c, err] = VerifiedCache::New([this] { return now; }, ttl, max);
    EXPECT_OK(err);
    cache = std::move(c);
  }
};

TEST(VerifiedCacheKeys, OnePairOneKeyAndNoPasswordInIt) {
  Env a, b;
  const std::string k = a.cache->Key("root", "secret");
  EXPECT_EQ(k.size(), 32u);
  EXPECT_EQ(k, a.cache->Key("root", "secret"));
  EXPECT_NE(k, b.cache->Key("root", "secret")) << "each process draws its own key";
  EXPECT_EQ(k.find("secret"), std::string::npos);
  // Moving bytes between name and password makes another pair.
  EXPECT_NE(a.cache->Key("ro", "otsecret"), a.cache->Key("root", "secret"));
  EXPECT_NE(a.cache->Key("1:r", "x"), a.cache->Key("1", ":rx"));
  EXPECT_NE(a.cache->Key("root", ""), a.cache->Key("root", std::string(1, '\0')));
}

TEST(VerifiedCacheEntries, ExpireAreBoundedAndDropped) {
  Env env(/*ttl=*/1000, /*max=*/3);
  auto& c = *env.cache;
  c.Put("a", {7, ""});
  env.now += 100;
  c.Put("b", {0, "app1"});
  env.now += 100;
  c.Put("c", {0, "app1"});
  ASSERT_TRUE(c.Find("a"));
  EXPECT_EQ(c.Find("a")->generation, 7u);
  EXPECT_EQ(c.Find("b")->appId, "app1");

  // Full: the one to expire soonest makes room.
  c.Put("d", {0, "app2"});
  EXPECT_EQ(c.Size(), 3u);
  EXPECT_FALSE(c.Find("a"));
  EXPECT_TRUE(c.Find("b") && c.Find("c") && c.Find("d"));

  c.DropApp("app1");
  EXPECT_FALSE(c.Find("b"));
  EXPECT_FALSE(c.Find("c"));
  EXPECT_TRUE(c.Find("d"));
  c.Drop("d");
  EXPECT_FALSE(c.Find("d"));

  // An entry lives exactly its lifetime; putting it again starts it anew.
  c.Put("e", {1, ""});
  env.now += 999;
  EXPECT_TRUE(c.Find("e"));
  c.Put("e", {2, ""});
  env.now += 999;
  ASSERT_TRUE(c.Find("e"));
  EXPECT_EQ(c.Find("e")->generation, 2u);
  env.now += 1;
  EXPECT_FALSE(c.Find("e"));
  EXPECT_EQ(c.Size(), 0u);

  // The empty key (no MAC could be made) is never stored.
  c.Put("", {1, ""});
  EXPECT_FALSE(c.Find(""));
}

}  // namespace
