// LockStore over an in-memory store: which locks conflict, which cover a
// path, expiry on a fake clock, refresh, and records that a new store
// (a restarted server) reads back.
#include "src/webdav/locks.h"

#include <memory>

#include <gtest/gtest.h>

#include "tests/support/mem_kv.h"

namespace {

using webdav::ErrLockConflict;
using webdav::ErrNoSuchLock;
using webdav::LockStore;
using webdav::ParseTimeout;

struct Env {
  testsupport::MemKV kv;
  int64_t now = 1000;
  std::unique_ptr<LockStore> Open() {
    auto [s, err] = LockStore::Open(&kv, [this] { return now; });
    EXPECT_FALSE(err) << err.Message();
    return std::move(s);
  }
};

TEST(WebDAVLocks, ConflictsFollowScopeAndDepth) {
  struct Case {
    const char* held;
    bool held_deep, held_excl;
    const char* want;
    bool want_deep, want_excl;
    bool conflict;
  } cases[] = {
      {"/a", false, true, "/a", false, false, true},    // exclusive blocks shared
      {"/a", false, false, "/a", false, false, false},  // shared beside shared
      {"/a", false, false, "/a", false, true, true},    // shared blocks exclusive
      {"/a", true, true, "/a/b/c", false, true, true},  // deep lock covers members
      {"/a", false, true, "/a/b", false, true, false},  // depth 0 does not
      {"/a/b", false, true, "/a", true, true, true},    // a deep lock over a held member
      {"/a/b", false, true, "/a", false, true, false},
      {"/a", true, true, "/ab", true, true, false},     // a name prefix is no member
  };
  for (const Case& c : cases) {
    Env e;
    auto s = e.Open();
    ASSERT_FALSE(s->Create(c.held, c.held_deep, c.held_excl, "", 60).second);
    auto [l, err] = s->Create(c.want, c.want_deep, c.want_excl, "", 60);
    EXPECT_EQ(err.Is(ErrLockConflict), c.conflict) << c.held << " then " << c.want;
    if (c.conflict) {
      EXPECT_EQ(l.root, c.held);
    }
  }
}

TEST(WebDAVLocks, CoverTouchExpireAndSurviveARestart) {
  Env e;
  auto s = e.Open();
  EXPECT_EQ(e.kv.ns.count("webdavLocks"), 0u) << "no bucket before the first lock";
  auto [deep, err] = s->Create("/c", true, true, "<D:href xmlns:D=\"DAV:\">me</D:href>", 100);
  ASSERT_FALSE(err);
  EXPECT_TRUE(deep.token.starts_with("opaquelocktoken:"));
  auto [flat, err2] = s->Create("/d/e", false, false, "", 50);
  ASSERT_FALSE(err2);
  EXPECT_EQ(s->Covering("/c/x/y").size(), 1u);
  EXPECT_EQ(s->Covering("/d").size(), 0u);
  EXPECT_EQ(s->Touching("/d").size(), 1u);

  // A new store over the same records: a restarted server.
  auto again = e.Open();
  auto found = again->Find(deep.token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->root, "/c");
  EXPECT_TRUE(found->infinite);
  EXPECT_EQ(found->owner, "<D:href xmlns:D=\"DAV:\">me</D:href>");
  EXPECT_EQ(found->expires, 1100);

  e.now = 1060;  // past the shared lock's 50 seconds
  EXPECT_FALSE(again->Find(flat.token));
  EXPECT_EQ(e.kv.ns["webdavLocks"].count(flat.token), 0u) << "an expired lock leaves the bucket";
  auto [r, rerr] = again->Refresh(deep.token, 500);
  ASSERT_FALSE(rerr);
  EXPECT_EQ(r.expires, 1560);
  e.now = 1200;
  EXPECT_TRUE(e.Open()->Find(deep.token)) << "the refresh is kept too";
  EXPECT_TRUE(again->Refresh(flat.token, 10).second.Is(ErrNoSuchLock));

  ASSERT_FALSE(again->DropWithin("/c"));
  EXPECT_FALSE(again->Find(deep.token));
  EXPECT_TRUE(e.kv.ns["webdavLocks"].empty());
}

TEST(WebDAVLocks, TimeoutsAreCapped) {
  EXPECT_EQ(ParseTimeout(""), LockStore::kDefaultTimeout);
  EXPECT_EQ(ParseTimeout("Second-60"), 60);
  EXPECT_EQ(ParseTimeout("Infinite, Second-4100000000"), LockStore::kMaxTimeout);
  EXPECT_EQ(ParseTimeout("Second-99999999999999999999"), LockStore::kMaxTimeout);
  EXPECT_EQ(ParseTimeout("Second-x, Second-30"), 30);
  EXPECT_EQ(ParseTimeout("Second-0"), LockStore::kDefaultTimeout);
}

}  // namespace
