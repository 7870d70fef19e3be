// The link store over the real database file: records, counts and the
// limits they enforce, and the times links are written in.
#include "src/shares/share_store.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/kvstore/filedbpvd/provider.h"
#include "src/shares/handlers.h"
#include "tests/support/temp_dir.h"

namespace shares {
namespace {

Share link(std::string path, const char* kind, const std::function<void(Share&)>& set = {}) {
  Share s;
  s.path = std::move(path);
  s.kind = kind;
  if (set) set(s);
  return s;
}

class StoreTest : public testing::Test {
 protected:
  void SetUp() override {
    auto [kv, err] = filedbpvd::New(dir.Path(), 1024);
    ASSERT_FALSE(err) << err.Message();
    kv_ = kv;
    store = std::make_unique<ShareStore>(kv_.get());
  }
  Share add(Share s) {
    EXPECT_FALSE(store->Add(s));
    return s;
  }
  testsupport::TempDir dir{"ferrydock-shares"};
  std::shared_ptr<filedbpvd::FileDBPvd> kv_;
  std::unique_ptr<ShareStore> store;
};

TEST_F(StoreTest, ARecordComesBackAsItWasStoredWithItsCounts) {
  Share s = add(link("/docs", KindDownload, [](Share& l) {
    l.pwdHash = "$2a$10$x";
    l.note = "n \"q\" é";
    l.createdAt = 100;
    l.expiresAt = 200;
    l.maxDownloads = 3;
  }));
  ASSERT_EQ(s.id.size(), 22u);
  auto [got, err] = store->Get(s.id);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got.path, "/docs");
  EXPECT_EQ(got.note, "n \"q\" é");
  EXPECT_EQ(got.pwdHash, "$2a$10$x");
  EXPECT_EQ(got.expiresAt, 200);
  EXPECT_EQ(got.maxDownloads, 3);
  EXPECT_EQ(got.downloads, 0);
  EXPECT_TRUE(store->Get("nope").second.Is(ErrShareNotFound));
  EXPECT_TRUE(store->Get("").second.Is(ErrShareNotFound));
  // A record too long for the database is refused before it is written.
  Share big = link("/" + std::string(1100, 'p'), KindDownload);
  EXPECT_TRUE(store->Add(big).Is(ErrShareTooLong));
  EXPECT_EQ(store->List().first.size(), 1u);
}

TEST_F(StoreTest, AnEmptyStoreListsNothingAndRevokingDropsRecordAndCounts) {
  EXPECT_TRUE(store->List().first.empty()) << "no namespace yet is no error";
  Share s = add(link("/a", KindDownload, [](Share& l) { l.createdAt = 1; }));
  ASSERT_FALSE(store->CountDownload(s.id));
  ASSERT_FALSE(store->Revoke(s.id));
  EXPECT_TRUE(store->Get(s.id).second.Is(ErrShareNotFound));
  EXPECT_TRUE(store->Revoke(s.id).Is(ErrShareNotFound));
  EXPECT_TRUE(store->CountDownload(s.id).Is(ErrShareNotFound));
}

TEST_F(StoreTest, ParallelDownloadsNeverTakeMoreThanTheLimit) {
  Share s = add(link("/a", KindDownload, [](Share& l) { l.maxDownloads = 5; }));
  std::atomic<int> granted{0}, refused{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&] {
      Error err = store->CountDownload(s.id);
      if (!err) ++granted;
      else if (err.Is(ErrUsedUp)) ++refused;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(granted, 5);
  EXPECT_EQ(refused, 11);
  auto [got, err] = store->Get(s.id);
  EXPECT_EQ(got.downloads, 5);
  EXPECT_TRUE(got.UsedUp());
}

TEST_F(StoreTest, UploadAllowancesCountAnnouncedBytesAndFiles) {
  Share s = add(link("/in", KindUpload, [](Share& l) {
    l.maxBytes = 100;
    l.maxFiles = 3;
  }));
  EXPECT_FALSE(store->ReserveUpload(s.id, 60));
  EXPECT_TRUE(store->ReserveUpload(s.id, 41).Is(ErrTooManyBytes));
  EXPECT_FALSE(store->ReserveUpload(s.id, 40));
  EXPECT_TRUE(store->ReserveUpload(s.id, INT64_MAX).Is(ErrTooManyBytes)) << "no overflow past the limit";
  EXPECT_FALSE(store->ReleaseUpload(s.id, 40));
  EXPECT_FALSE(store->ReserveUpload(s.id, 0));
  EXPECT_FALSE(store->ReserveUpload(s.id, 0));
  EXPECT_TRUE(store->ReserveUpload(s.id, 0).Is(ErrTooManyFiles));
  auto [got, err] = store->Get(s.id);
  EXPECT_EQ(got.uploadedBytes, 60);
  EXPECT_EQ(got.uploadedFiles, 3);
  // A download limit means nothing to an upload link.
  Share unl = add(link("/in", KindUpload));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(store->ReserveUpload(unl.id, INT64_MAX / 4));
}

TEST(ShareRecord, DamagedRecordsAreRefused) {
  Share s;
  for (const char* text : {"", "[]", "{}", R"({"path":"/a","kind":"both","pwdHash":"","note":"","createdAt":1,)"
                                            R"("expiresAt":0,"maxDownloads":0,"maxBytes":0,"maxFiles":0})",
                           R"({"path":1})"}) {
    EXPECT_TRUE(DecodeShare(text, s)) << text;
  }
  Share ok = link("/a", KindUpload, [](Share& l) { l.maxFiles = 2; });
  Share back;
  ASSERT_FALSE(DecodeShare(EncodeShare(ok), back));
  EXPECT_EQ(back.maxFiles, 2);
  EXPECT_EQ(back.kind, KindUpload);
}

TEST(ShareTime, RFC3339InAnyOffsetIsReadAsUnixSeconds) {
  struct Case {
    const char* text;
    int64_t want;
  } ok[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2027-01-02T20:15:00Z", 1798920900},
      {"2027-01-02T21:15:00+01:00", 1798920900},
      {"2027-01-02T15:15:00.123456-05:00", 1798920900},
      {"2000-02-29T00:00:00z", 951782400},
  };
  for (const Case& c : ok) {
    auto [t, err] = ParseTime(c.text);
    EXPECT_FALSE(err) << c.text;
    EXPECT_EQ(t, c.want) << c.text;
  }
  EXPECT_EQ(FormatTime(1798920900), "2027-01-02T20:15:00Z");
  for (const char* bad : {"", "2027-01-02", "2027-01-02T20:15:00", "2027-13-01T00:00:00Z", "2027-01-32T00:00:00Z",
                          "2027-01-02T24:00:00Z", "2027-01-02T20:15:00+0100", "2027-01-02T20:15:00Zjunk",
                          "2027-01-02T20:15:00.Z", "tomorrow"}) {
    EXPECT_TRUE(ParseTime(bad).second) << bad;
  }
}

TEST(ShareNames, ATakenNameGetsItsNumberBeforeTheExtension) {
  struct Case {
    const char* rel;
    int k;
    const char* want;
  } cases[] = {
      {"report.pdf", 0, "report.pdf"},
      {"report.pdf", 1, "report (1).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {"README", 3, "README (3)"},
      {".profile", 1, ".profile (1)"},
      {"sub.d/notes", 1, "sub.d/notes (1)"},
      {"sub/photo.jpg", 12, "sub/photo (12).jpg"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NameVariant(c.rel, c.k), c.want) << c.rel;
    EXPECT_EQ(WithoutVariant(c.want), c.rel) << c.want;
  }
  // Names that only look a little like variants are their own base.
  for (const char* plain : {"(1).txt", " (1).txt", "a (0).txt", "a ().txt", "a(1).txt", "a (1x).txt", "a (1)b.txt",
                            "dir (1)/file.txt", "a (-1)"}) {
    EXPECT_EQ(WithoutVariant(plain), plain);
  }
}

TEST(ShareIds, IdsAreURLSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto [id, err] = NewShareID();
    ASSERT_FALSE(err);
    ASSERT_EQ(id.size(), 22u);
    for (char ch : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace shares
