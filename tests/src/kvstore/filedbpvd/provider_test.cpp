// FileDBPvd over a real database file: buckets, encodings, limits, errors,
// locks, and what it leaves in the file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/kvstore/filedbpvd/db/check.h"
#include "src/kvstore/filedbpvd/provider.h"
#include "tests/support/error_assert.h"
#include "tests/support/temp_dir.h"

using namespace filedbpvd;

namespace {

using testsupport::TempDir;

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string o;
  for (unsigned char c : s) {
    if (!o.empty()) o += ' ';
    o += d[c >> 4];
    o += d[c & 15];
  }
  return o;
}

// The stored bytes of one key, straight from the engine.
std::string raw(FileDBPvd& s, const std::string& bucket, const std::string& key) {
  std::string out = "<absent>";
  EXPECT_OK(s.Engine().View([&](kvdb::Tx& tx) {
    std::string_view v;
    if (auto* b = tx.GetBucket(bucket); b && b->Get(key, &v)) out = v;
    return errors::Error();
  }));
  return out;
}

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [s, err] = New(dir.Path(), 1024);
    ASSERT_OK(err);
    kv = s;
  }
  TempDir dir;
  std::shared_ptr<FileDBPvd> kv;
};

}  // namespace

TEST(Encoding, WorkedInt64AndFloatForms) {
  struct {
    int64_t v;
    const char* bytes;
  } ints[] = {{0, "00"},     {1, "02"},        {-1, "01"},       {63, "7e"},
              {-64, "7f"},   {64, "80 01"},    {300, "d8 04"},   {-300, "d7 04"},
              {std::numeric_limits<int64_t>::max(), "fe ff ff ff ff ff ff ff ff 01"},
              {std::numeric_limits<int64_t>::min(), "ff ff ff ff ff ff ff ff ff 01"}};
  for (auto& c : ints) {
    EXPECT_EQ(hex(EncodeInt64(c.v)), c.bytes) << c.v;
    int64_t back;
    EXPECT_GT(DecodeInt64(EncodeInt64(c.v), &back), 0);
    EXPECT_EQ(back, c.v);
  }
  std::string one = float64ToBytes(1.0);
  ASSERT_EQ(one.size(), 64u);
  EXPECT_EQ(hex(one.substr(0, 9)), "80 80 80 80 80 80 80 f8 3f");
  EXPECT_EQ(one.substr(9), std::string(55, '\0'));
  EXPECT_EQ(float64ToBytes(0.0), std::string(64, '\0'));
  // Stored bytes shorter than 64 read as if zero-padded.
  EXPECT_EQ(bytesToFloat64(one), 1.0);
  EXPECT_EQ(bytesToFloat64(one.substr(0, 9)), 1.0);
  EXPECT_EQ(bytesToFloat64(""), 0.0);
  // Ten continuation bytes, or a tenth byte above 1: overflow.
  int64_t x;
  EXPECT_LT(DecodeInt64(std::string(10, '\xff') + '\x01', &x), 0);
  EXPECT_LT(DecodeInt64(std::string(9, '\xff') + '\x02', &x), 0);
  EXPECT_EQ(DecodeInt64("", &x), 0);
}

TEST_F(Store, TypedBucketsAndFamilies) {
  // Int and int64 share "int64s"; "ints" stays empty.
  ASSERT_FALSE(kv->SetInt("n", 5));
  EXPECT_EQ(kv->GetInt64("n"), (std::pair<int64_t, bool>{5, true}));
  EXPECT_EQ(raw(*kv, "int64s", "n"), "\x0a");
  EXPECT_EQ(raw(*kv, "ints", "n"), "<absent>");
  ASSERT_FALSE(kv->SetInt64("n", -300));
  EXPECT_EQ(kv->GetInt("n"), (std::pair<int64_t, bool>{-300, true}));
  ASSERT_FALSE(kv->DelInt("n"));
  EXPECT_EQ(kv->GetInt64("n"), (std::pair<int64_t, bool>{0, false}));

  ASSERT_FALSE(kv->SetBool("t", true));
  ASSERT_FALSE(kv->SetBool("f", false));
  EXPECT_EQ(raw(*kv, "bools", "t"), "\x01");
  EXPECT_EQ(kv->GetBool("t"), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(kv->GetBool("f"), (std::pair<bool, bool>{false, true}));
  EXPECT_EQ(kv->GetBool("none"), (std::pair<bool, bool>{false, false}));
  ASSERT_FALSE(kv->DelBool("t"));
  EXPECT_FALSE(kv->GetBool("t").second);

  ASSERT_FALSE(kv->SetString("s", "text"));
  EXPECT_EQ(kv->GetString("s"), (std::pair<std::string, bool>{"text", true}));
  EXPECT_EQ(kv->GetStringIn("strings", "s").first, "text");
  ASSERT_FALSE(kv->DelString("s"));
  EXPECT_FALSE(kv->GetString("s").second);
}

TEST_F(Store, FloatsRoundTripBitForBit) {
  double nanPayload;
  uint64_t bits = 0x7ff8000000abcdefULL;
  std::memcpy(&nanPayload, &bits, 8);
  for (double v : {0.0, -0.0, 1.0, -2.5, 1e308, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(), nanPayload}) {
    ASSERT_FALSE(kv->SetFloat("f", v));
    EXPECT_EQ(raw(*kv, "floats", "f").size(), 64u);
    auto [got, found] = kv->GetFloat("f");
    ASSERT_TRUE(found);
    uint64_t a, b;
    std::memcpy(&a, &v, 8);
    std::memcpy(&b, &got, 8);
    EXPECT_EQ(a, b) << v;
  }
  ASSERT_FALSE(kv->DelFloat("f"));
  EXPECT_EQ(kv->GetFloat("f"), (std::pair<double, bool>{0, false}));
}

TEST_F(Store, StringLimitAndNamespaces) {
  ASSERT_FALSE(kv->AddNamespace("users"));
  ASSERT_FALSE(kv->SetStringIn("users", "alice", std::string(1024, 'a')));
  Error e = kv->SetStringIn("users", "alice", std::string(1025, 'b'));
  EXPECT_EQ(e.Message(), "can not set string value longer than 1024");
  EXPECT_EQ(kv->GetStringIn("users", "alice").first, std::string(1024, 'a'));
  // Idempotent AddNamespace keeps the contents.
  ASSERT_FALSE(kv->AddNamespace("users"));
  EXPECT_TRUE(kv->GetStringIn("users", "alice").second);
  // An empty text is present.
  ASSERT_FALSE(kv->SetStringIn("users", "empty", ""));
  EXPECT_EQ(kv->GetStringIn("users", "empty"), (std::pair<std::string, bool>{"", true}));
  EXPECT_FALSE(kv->GetStringIn("users", "nobody").second);
  EXPECT_FALSE(kv->GetStringIn("nons", "alice").second);
  // A record written as a string deletes through the int64 family.
  ASSERT_FALSE(kv->DelInt64In("users", "alice"));
  EXPECT_FALSE(kv->GetStringIn("users", "alice").second);
  EXPECT_FALSE(kv->DelInt64In("users", "never-there"));

  auto [m, lerr] = kv->ListStringsIn("users");
  EXPECT_FALSE(lerr);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"empty", ""}}));
  ASSERT_FALSE(kv->AddNamespace("empty-ns"));
  EXPECT_TRUE(kv->ListStringsIn("empty-ns").first.empty());
  EXPECT_FALSE(kv->ListStringsIn("empty-ns").second);
  EXPECT_FALSE(kv->ListInt64sIn("empty-ns").second);

  ASSERT_FALSE(kv->AddNamespace("nums"));
  ASSERT_FALSE(kv->SetInt64In("nums", "a", 64));
  ASSERT_FALSE(kv->SetInt64In("nums", "b", -1));
  EXPECT_EQ(kv->ListInt64sIn("nums").first, (std::map<std::string, int64_t>{{"a", 64}, {"b", -1}}));
  EXPECT_EQ(kv->GetInt64In("nums", "a"), (std::pair<int64_t, bool>{64, true}));
  ASSERT_FALSE(kv->SetStringIn("nums", "bad", std::string(11, '\xff')));
  auto [bad, berr] = kv->ListInt64sIn("nums");
  EXPECT_EQ(berr.Message(), "fail to parse int64 for key (bad)");
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(kv->GetInt64In("nums", "bad"), (std::pair<int64_t, bool>{0, false}));
}

// Every namespace by name in key order, the typed buckets too; a deleted
// one is gone from the list.
TEST_F(Store, NamespacesListsEveryBucket) {
  ASSERT_OK(kv->AddNamespace("uploads/bob"));
  ASSERT_OK(kv->AddNamespace("uploads/alice"));
  ASSERT_OK(kv->AddNamespace("gone"));
  ASSERT_OK(kv->SetStringIn("uploads/bob", "uploadings/x", "{}"));
  ASSERT_OK(kv->DelNamespace("gone"));
  auto [names, err] = kv->Namespaces();
  ASSERT_OK(err);
  EXPECT_EQ(names, (std::vector<std::string>{"bools", "floats", "int64s", "ints", "locks", "strings",
                                             "uploads/alice", "uploads/bob"}));
}

TEST_F(Store, BucketNotFoundAndEngineErrors) {
  struct {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"SetStringIn", kv->SetStringIn("nons", "k", "v"), "bucket not found"},
      {"SetInt64In", kv->SetInt64In("nons", "k", 1), "bucket not found"},
      {"DelInt64In", kv->DelInt64In("nons", "k"), "bucket not found"},
      {"DelStringIn", kv->DelStringIn("nons", "k"), "bucket not found"},
      {"ListStringsIn", kv->ListStringsIn("nons").second, "bucket not found"},
      {"ListInt64sIn", kv->ListInt64sIn("nons").second, "bucket not found"},
      {"DelNamespace absent", kv->DelNamespace("nons"), "bucket not found"},
      {"DelNamespace empty", kv->DelNamespace(""), "bucket not found"},
      {"empty key", kv->SetString("", "v"), "key required"},
      {"long key", kv->SetString(std::string(32769, 'k'), "v"), "key too large"},
      {"TryLock empty", kv->TryLock(""), "key required"},
      {"AddNamespace empty", kv->AddNamespace(""), "bucket name required"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.want) << c.name;
    if (std::string(c.want) == "bucket not found") {
      EXPECT_TRUE(c.err.Is(ErrBucketNotFound)) << c.name;
    }
  }
  // A missing typed bucket behaves like an absent namespace.
  ASSERT_FALSE(kv->DelNamespace("strings"));
  EXPECT_FALSE(kv->GetString("x").second);
  EXPECT_TRUE(kv->SetString("x", "v").Is(ErrBucketNotFound));
  EXPECT_TRUE(kv->DelString("x").Is(ErrBucketNotFound));

  // Reads have no error result: on a closed store even present keys read
  // as absent, while writes name the cause.
  ASSERT_OK(kv->SetBool("k", true));
  ASSERT_OK(kv->SetInt64("k", 7));
  ASSERT_OK(kv->SetFloat("k", 1.5));
  ASSERT_OK(kv->AddNamespace("ns"));
  ASSERT_OK(kv->SetStringIn("ns", "k", "v"));
  ASSERT_TRUE(kv->GetStringIn("ns", "k").second);
  ASSERT_FALSE(kv->Close());
  EXPECT_EQ(kv->SetBool("k", true).Message(), "database not open");
  EXPECT_FALSE(kv->GetBool("k").second);
  EXPECT_FALSE(kv->GetInt64("k").second);
  EXPECT_FALSE(kv->GetFloat("k").second);
  EXPECT_FALSE(kv->GetStringIn("ns", "k").second);
}

TEST_F(Store, Locks) {
  ASSERT_FALSE(kv->TryLock("alice/x"));
  EXPECT_EQ(raw(*kv, "locks", "alice/x"), "");
  Error e = kv->TryLock("alice/x");
  EXPECT_TRUE(e.Is(kvstore::ErrLocked));
  EXPECT_EQ(e.Message(), "already locked");
  ASSERT_FALSE(kv->Unlock("alice/x"));
  EXPECT_TRUE(kv->Unlock("alice/x").Is(kvstore::ErrNoLock));
  ASSERT_FALSE(kv->TryLock("alice/x"));

  // Of many concurrent attempts on one key exactly one wins, every round.
  for (int round = 0; round < 20; round++) {
    std::string key = "race" + std::to_string(round);
    std::atomic<int> wins{0}, locked{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++)
      ts.emplace_back([&] {
        Error err = kv->TryLock(key);
        if (!err) {
          wins++;
        } else if (err.Is(kvstore::ErrLocked)) {
          locked++;
        }
      });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(locked.load(), 7);
  }
  ASSERT_FALSE(kv->ClearLocks());
  EXPECT_FALSE(kv->ListStringsIn("locks").second);
  EXPECT_TRUE(kv->ListStringsIn("locks").first.empty());
  ASSERT_FALSE(kv->TryLock("alice/x"));
}

// A lock whose page is damaged is neither "no lock" nor free to take: the
// damage is the answer, so a caller never mistakes it for a missing key.
TEST(StoreFile, DamagedLockPageIsAnErrorNotAMissingLock) {
  TempDir dir;
  const std::string file = dir.Path() + "/ferrydock.db";
  {
    auto [kv, err] = New(dir.Path(), 1024);
    ASSERT_OK(err);
    char key[16];
    for (int i = 0; i < 1000; i++) {
      std::snprintf(key, sizeof key, "k%04d", i);
      ASSERT_FALSE(kv->TryLock(key));
    }
    ASSERT_FALSE(kv->Close());
  }
  // Turn the leaf that holds "k0500" into a page of no known kind.
  const long psz = ::sysconf(_SC_PAGESIZE);
  std::FILE* f = std::fopen(file.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::vector<char> page(static_cast<size_t>(psz));
  int damaged = 0;
  for (long at = 2 * psz; std::fseek(f, at, SEEK_SET) == 0 && std::fread(page.data(), 1, page.size(), f) == page.size();
       at += psz) {
    const bool leaf = page[8] == 0x02 && page[9] == 0x00;
    if (!leaf || std::string_view(page.data(), page.size()).find("k0500") == std::string_view::npos) continue;
    const char none[2] = {0x40, 0x00};
    ASSERT_EQ(std::fseek(f, at + 8, SEEK_SET), 0);
    ASSERT_EQ(std::fwrite(none, 1, 2, f), 2u);
    damaged++;
  }
  std::fclose(f);
  ASSERT_EQ(damaged, 1);

  auto [kv, err] = New(dir.Path(), 1024);
  ASSERT_OK(err);
  for (auto [what, e] : {std::pair{"Unlock", kv->Unlock("k0500")}, std::pair{"TryLock", kv->TryLock("k0500")}}) {
    EXPECT_TRUE(e) << what;
    EXPECT_FALSE(e.Is(kvstore::ErrNoLock) || e.Is(kvstore::ErrLocked)) << what << ": " << e.Message();
    EXPECT_NE(e.Message().find("neither branch nor leaf"), std::string::npos) << what << ": " << e.Message();
  }
  // A read has only its found flag: the damaged key reads as absent, one on
  // a sound page as present.
  EXPECT_FALSE(kv->GetStringIn("locks", "k0500").second);
  EXPECT_TRUE(kv->GetStringIn("locks", "k0001").second);
  ASSERT_FALSE(kv->Close());
}

TEST(StoreFile, ReopenKeepsDataAndCommitsSixTimes) {
  TempDir dir;
  {
    auto [kv, err] = New(dir.Path() + "/./", 1024);
    ASSERT_OK(err);
    ASSERT_FALSE(kv->AddNamespace("roles"));
    ASSERT_FALSE(kv->SetStringIn("roles", "alice", "admin"));
    ASSERT_FALSE(kv->SetBool("b", true));
  }
  std::string file = dir.Path() + "/ferrydock.db";
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto [kv, err] = New(dir.Path(), 1024);
  ASSERT_OK(err);
  // Initial txid 1, six bucket commits, three writes, six more commits.
  EXPECT_EQ(kv->Engine().GetStats().txid, 1u + 6 + 3 + 6);
  EXPECT_EQ(kv->GetStringIn("roles", "alice").first, "admin");
  EXPECT_TRUE(kv->GetBool("b").first);
  EXPECT_EQ(kv->DBPath(), dir.Path());
  // The whole file is consistent and holds exactly the expected buckets.
  kvdb::CheckReport rep;
  ASSERT_OK(kv->Engine().View([&](kvdb::Tx& tx) {
    rep = kvdb::Check(tx);
    return errors::Error();
  }));
  EXPECT_TRUE(rep.ok());
  std::vector<std::string> names;
  for (auto& [n, c] : rep.keysPerBucket) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"bools", "floats", "int64s", "ints", "locks", "roles", "strings"}));
  // A second store on the same file times out.
  auto [kv2, err2] = New(dir.Path(), 1024);
  EXPECT_EQ(err2.Message(), "timeout");
}

TEST(StoreFile, MissingDirectoryIsTheSystemError) {
  auto [kv, err] = New("/nonexistent-dir-for-test/sub", 1024);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.IsNotExist());
  EXPECT_NE(err.Message().find("/nonexistent-dir-for-test/sub/ferrydock.db"), std::string::npos) << err.Message();
}
