// The app-password store over an in-memory key-value store: what Create
// accepts and makes, what survives a reopening, revocation, and how often
// the last use is written.
#include "src/apppasswords/store.h"

#include <regex>
#include <set>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "src/apppasswords/handlers.h"
#include "tests/support/error_assert.h"
#include "tests/support/mem_kv.h"

namespace {

using namespace apppasswords;

struct Env {
  std::shared_ptr<testsupport::MemKV> kv = std::make_shared<testsupport::MemKV>();
  std::shared_ptr<depidx::Deps> deps = depidx::NewDeps();
  std::shared_ptr<Store> store;
  Env() {
    deps->SetKV(kv);
    // The real store's record limit.
    kv->maxStringLen = 1024;
    store = open();
  }
  std::shared_ptr<Store> open() {
    auto [s, err] = Store::Open(deps);
    EXPECT_OK(err);
    return s;
  }
  std::string stored(const std::string& id) { return kv->GetStringIn(AppPasswordsNs, id).first; }
};

TEST(StoreCreate, RefusalsAndCleanedFolders) {
  Env env;
  struct Case {
    std::string name, folder;
    Error err;           // refusal, or success
    std::string stored;  // the folder kept
  } cases[] = {
      {"", "", ErrEmptyName, ""},
      {std::string(65, 'n'), "", ErrNameTooLong, ""},
      {"tab\tname", "", ErrControlChar, ""},
      {"ok", "a\nb", ErrControlChar, ""},
      {"ok", std::string(256, 'f'), ErrFolderTooLong, ""},
      {"ok", "/" + std::string(255, 'f') + "/x/..", {}, "/" + std::string(255, 'f')},
      {"bad \xff byte", "", ErrNotUTF8, ""},
      {"ok", "/\xc3", ErrNotUTF8, ""},
      {std::string(64, 'n'), "", {}, "/"},
      {"slash", "/", {}, "/"},
      {"relative", "photos/2024/", {}, "/photos/2024"},
      {"dots", "/a/../../b/./c//", {}, "/b/c"},
      // The longest name and folder, escaped as JSON, still fit a record.
      {std::string(32, '"') + std::string(32, '\\'), "/" + std::string(255, '"'), {}, "/" + std::string(255, '"')},
      {"\xe2\x98\x83 snowman", "/\xc3\xa9t\xc3\xa9", {}, "/\xc3\xa9t\xc3\xa9"},
  };
  for (const Case& k : cases) {
    auto [created, err] = env.store->Create(k.name, true, k.folder, 100);
    if (k.err) {
      EXPECT_TRUE(err.Is(k.err)) << k.name << " " << err.Message();
      continue;
    }
    ASSERT_OK(err) << k.name;
    EXPECT_EQ(created.record.folder, k.stored) << k.name;
    auto got = env.store->Get(created.record.id);
    ASSERT_TRUE(got) << k.name;
    EXPECT_EQ(got->folder, k.stored);
    EXPECT_EQ(got->name, k.name);
  }
}

TEST(StoreCreate, SecretIsStrongShownOnceAndOnlyItsDigestKept) {
  Env env;
  std::set<std::string> secrets, ids;
  for (int i = 0; i < 20; ++i) {
    auto [c, err] = env.store->Create("n" + std::to_string(i), i % 2 == 0, "", 100 + i);
    ASSERT_OK(err);
    // 30 letters of a 32-letter alphabet: 150 bits.
    EXPECT_TRUE(std::regex_match(c.secret, std::regex("([0-9a-hjkmnp-tv-z]{5}-){5}[0-9a-hjkmnp-tv-z]{5}")))
        << c.secret;
    EXPECT_TRUE(std::regex_match(c.record.id, std::regex("[0-9a-f]{16}"))) << c.record.id;
    secrets.insert(c.secret);
    ids.insert(c.record.id);
    const std::string text = env.stored(c.record.id);
    EXPECT_EQ(text.find(c.secret), std::string::npos);
    EXPECT_NE(text.find(SecretDigest(c.secret)), std::string::npos);
    auto found = env.store->FindBySecret(c.secret);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, c.record.id);
    EXPECT_EQ(found->readOnly, i % 2 == 0);
    // What the client is shown of a record names neither.
    const std::string shown = boost::json::serialize(RecordJSON(*found));
    EXPECT_EQ(shown.find(c.secret), std::string::npos);
    EXPECT_EQ(shown.find(found->digest), std::string::npos);
    EXPECT_EQ(shown.find("digest"), std::string::npos);
  }
  EXPECT_EQ(secrets.size(), 20u);
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(SecretDigest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(env.store->FindBySecret(""));
  EXPECT_FALSE(env.store->FindBySecret(SecretDigest(*secrets.begin()))) << "the digest is no secret";
}

TEST(StoreCreate, AtMostAHundred) {
  Env env;
  for (size_t i = 0; i < kMaxAppPasswords; ++i) ASSERT_OK(env.store->Create("n", false, "", 1).second);
  EXPECT_TRUE(env.store->Create("n", false, "", 1).second.Is(ErrTooMany));
  ASSERT_OK(env.store->Revoke(env.store->List().front().id));
  EXPECT_OK(env.store->Create("n", false, "", 1).second);
}

TEST(StoreCreate, AFailedWriteLeavesNothing) {
  Env env;
  env.kv->failingNamespaces.insert(AppPasswordsNs);
  auto [c, err] = env.store->Create("n", false, "", 1);
  EXPECT_TRUE(err);
  EXPECT_TRUE(env.store->List().empty());
  EXPECT_FALSE(env.store->FindBySecret(c.secret));
}

TEST(StoreRecords, SurviveReopeningBadRecordsArePassedOver) {
  Env env;
  EXPECT_EQ(env.kv->ns.count(AppPasswordsNs), 0u) << "a database without app passwords is left as it was";
  auto [a, e1] = env.store->Create("first", true, "/docs", 200);
  auto [b, e2] = env.store->Create("second", false, "", 100);
  ASSERT_OK(e1);
  ASSERT_OK(e2);
  env.kv->Put(AppPasswordsNs, "junk", "{not json");
  env.kv->Put(AppPasswordsNs, "short", R"({"name":"x","readOnly":false,"folder":"/","created":1,"lastUsed":0,"digest":"ab"})");

  auto again = env.open();
  auto list = again->List();
  ASSERT_EQ(list.size(), 2u);
  // Oldest first.
  EXPECT_EQ(list[0].name, "second");
  EXPECT_EQ(list[1].name, "first");
  EXPECT_EQ(list[1].folder, "/docs");
  EXPECT_TRUE(list[1].readOnly);
  EXPECT_EQ(list[1].created, 200);
  EXPECT_TRUE(again->FindBySecret(a.secret));
  EXPECT_TRUE(again->FindBySecret(b.secret));
  EXPECT_EQ(env.stored("junk"), "{not json") << "left as it was";
}

TEST(StoreRecords, RevokeIsImmediateAndDurable) {
  Env env;
  auto [a, err] = env.store->Create("gone", false, "", 1);
  ASSERT_OK(err);
  EXPECT_TRUE(env.store->Revoke("nope").Is(ErrNotFound));
  ASSERT_OK(env.store->Revoke(a.record.id));
  EXPECT_FALSE(env.store->FindBySecret(a.secret));
  EXPECT_FALSE(env.store->Get(a.record.id));
  EXPECT_TRUE(env.store->Revoke(a.record.id).Is(ErrNotFound));
  EXPECT_FALSE(env.open()->FindBySecret(a.secret));

  // A failed delete (here: the namespace is gone) keeps the record.
  auto [b, err2] = env.store->Create("kept", false, "", 1);
  ASSERT_OK(err2);
  auto saved = env.kv->ns[AppPasswordsNs];
  env.kv->ns.erase(AppPasswordsNs);
  EXPECT_TRUE(env.store->Revoke(b.record.id).Is(kvstore::ErrBucketNotFound));
  EXPECT_TRUE(env.store->FindBySecret(b.secret));
  env.kv->ns[AppPasswordsNs] = saved;
}

TEST(StoreRecords, LastUseIsWrittenAtMostOnceAMinute) {
  Env env;
  auto [a, err] = env.store->Create("sync", false, "", 1000);
  ASSERT_OK(err);
  auto storedLastUse = [&] {
    return boost::json::parse(env.stored(a.record.id)).as_object().at("lastUsed").as_int64();
  };
  EXPECT_EQ(storedLastUse(), 0);
  env.store->Touch(a.record.id, 2000);
  EXPECT_EQ(storedLastUse(), 2000) << "the first use is written";
  env.store->Touch(a.record.id, 2030);
  EXPECT_EQ(env.store->Get(a.record.id)->lastUsed, 2030) << "memory has every use";
  EXPECT_EQ(storedLastUse(), 2000);
  env.store->Touch(a.record.id, 2000 + kLastUseWriteSec);
  EXPECT_EQ(storedLastUse(), 2000 + kLastUseWriteSec);
  env.store->Touch(a.record.id, 10);
  EXPECT_EQ(env.store->Get(a.record.id)->lastUsed, 2000 + kLastUseWriteSec) << "never backwards";

  // A failed write is tried again at the next use.
  env.kv->failingNamespaces.insert(AppPasswordsNs);
  env.store->Touch(a.record.id, 3000);
  env.kv->failingNamespaces.clear();
  EXPECT_EQ(storedLastUse(), 2000 + kLastUseWriteSec);
  env.store->Touch(a.record.id, 3001);
  EXPECT_EQ(storedLastUse(), 3001);

  // A use noted after the revocation does not bring the record back.
  ASSERT_OK(env.store->Revoke(a.record.id));
  env.store->Touch(a.record.id, 9000);
  EXPECT_FALSE(env.kv->GetStringIn(AppPasswordsNs, a.record.id).second);
}

}  // namespace
