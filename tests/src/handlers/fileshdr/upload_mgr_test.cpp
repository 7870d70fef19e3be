#include "src/handlers/fileshdr/upload_mgr.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "src/handlers/fileshdr/handlers.h"
#include "src/web/context_base.h"
#include "tests/support/error_assert.h"
#include "tests/support/mem_kv.h"
#include "tests/support/stub_context.h"

using errors::Error;
using fileshdr::UploadInfo;
using fileshdr::UploadMgr;

namespace {

// The in-memory store with the real store's limit on record length.
struct LimitedKV : testsupport::MemKV {
  LimitedKV() { maxStringLen = 1024; }
};

}  // namespace

TEST(UploadNames, TmpPathLockAndNamespace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "uploadings/da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "uploadings/a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"docs/report.pdf", "uploadings/d27cc7eb2b2a0879b6a8af3b6f0fb880af76102c"},
      {"/docs/report.pdf", "uploadings/57e95539deefc6b65a94167a3f343870ac5b9208"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileshdr::getTmpPath(in), want) << in;
  EXPECT_EQ(fileshdr::lockName("admin", fileshdr::getTmpPath("docs/report.pdf")),
            "admin/uploadings/d27cc7eb2b2a0879b6a8af3b6f0fb880af76102c");
  EXPECT_EQ(fileshdr::UploadNS("admin"), "uploads/admin");
}

// Every client path lands below "files", whatever its dots and slashes.
TEST(UploadNames, StoragePathStaysBelowFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/b.txt", "files/a/b.txt"},
      {"/a//b/", "files/a/b"},
      {"", "files"},
      {"/", "files"},
      {".", "files"},
      {"../x", "files/x"},
      {"../../x", "files/x"},
      {"a/../../b", "files/b"},
      {"//..//x/..", "files"},
      {"a/./b/.", "files/a/b"},
      {"...", "files/..."},
      {"..a/b..", "files/..a/b.."},
      {"a\\..\\b", "files/a\\..\\b"},  // a backslash is no separator
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileshdr::FileHandlers::FsPath(in), want) << in;
}

TEST(UploadRecordJSON, CompactKeyOrderAndEscaping) {
  EXPECT_EQ(fileshdr::EncodeUploadInfo({"docs/report.pdf", 300, 0}),
            R"({"realFilePath":"docs/report.pdf","size":300,"uploaded":0})");
  const std::pair<std::string, std::string> strings[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f\x01\x1f", R"("\n\r\t\b\f\u0001\u001f")"},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      {"cut\xe2\x82", R"("cut\ufffd\ufffd")"},
      {"over\xc0\xaf", R"("over\ufffd\ufffd")"},
      {"surr\xed\xa0\x80", R"("surr\ufffd\ufffd\ufffd")"},
      {"ls\xe2\x80\xa8", R"("ls\u2028")"},
      {"", R"("")"},
  };
  for (const auto& [in, want] : strings) {
    std::string out;
    fileshdr::AppendJSONString(out, in);
    EXPECT_EQ(out, want);
  }
  EXPECT_EQ(fileshdr::EncodeUploadInfo({"x", -1, -9223372036854775807 - 1}),
            R"({"realFilePath":"x","size":-1,"uploaded":-9223372036854775808})");
}

TEST(UploadRecordJSON, DecodeIsLenient) {
  struct Case {
    const char* text;
    UploadInfo want;
  };
  const Case ok[] = {
      {R"({"realFilePath":"a","size":3,"uploaded":1})", {"a", 3, 1}},
      {R"({"REALFILEPATH":"b","Size":4,"UPLOADED":2,"extra":[1,2]})", {"b", 4, 2}},
      {R"({"size":5})", {"", 5, 0}},
      {R"({"realFilePath":"a\u003c\u0026"})", {"a<&", 0, 0}},
  };
  for (const auto& c : ok) {
    UploadInfo got;
    Error err = fileshdr::DecodeUploadInfo(c.text, got);
    ASSERT_OK(err) << c.text;
    EXPECT_EQ(got.RealFilePath, c.want.RealFilePath) << c.text;
    EXPECT_EQ(got.Size, c.want.Size) << c.text;
    EXPECT_EQ(got.Uploaded, c.want.Uploaded) << c.text;
  }
  for (const char* bad : {"", "{", "[1]", R"({"size":"3"})", R"({"size":1.5})", R"({"realFilePath":3})",
                          R"({"size":18446744073709551615})"}) {
    UploadInfo got;
    EXPECT_TRUE(fileshdr::DecodeUploadInfo(bad, got)) << bad;
  }
}

class UploadMgrTest : public ::testing::Test {
 protected:
  LimitedKV kv;
  UploadMgr mgr{&kv};
  const std::string tmp = fileshdr::getTmpPath("docs/report.pdf");
};

TEST_F(UploadMgrTest, AddGetSetDel) {
  ASSERT_FALSE(mgr.AddInfo("admin", "docs/report.pdf", tmp, 300));
  auto [stored, found] = kv.GetStringIn("uploads/admin", tmp);
  ASSERT_TRUE(found);
  EXPECT_EQ(stored, R"({"realFilePath":"docs/report.pdf","size":300,"uploaded":0})");

  Error err = mgr.AddInfo("admin", "other", tmp, 5);
  EXPECT_TRUE(err.Is(fileshdr::ErrCreateExisting));
  EXPECT_EQ(err.Message(), "create upload info which already exists");
  auto [p, size, up, gerr] = mgr.GetInfo("admin", tmp);
  EXPECT_EQ(p, "docs/report.pdf") << "first record unchanged";
  EXPECT_EQ(size, 300);

  ASSERT_FALSE(mgr.SetInfo("admin", tmp, 100));
  err = mgr.SetInfo("admin", tmp, 301);
  EXPECT_TRUE(err.Is(fileshdr::ErrGreaterThanSize));
  EXPECT_EQ(err.Message(), "uploaded is greater than file size");
  std::tie(p, size, up, gerr) = mgr.GetInfo("admin", tmp);
  EXPECT_EQ(up, 100) << "refused SetInfo keeps the old count";
  ASSERT_FALSE(mgr.SetInfo("admin", tmp, 300)) << "equal to the size is accepted";
  ASSERT_FALSE(mgr.SetInfo("admin", tmp, 7)) << "no lower bound";

  // Another user: its own namespace, same temporary path.
  std::tie(p, size, up, gerr) = mgr.GetInfo("bob", tmp);
  EXPECT_TRUE(gerr.Is(fileshdr::ErrNotFound));
  EXPECT_EQ(gerr.Message(), "upload info not found");
  EXPECT_TRUE(mgr.SetInfo("bob", tmp, 0).Is(fileshdr::ErrNotFound));

  ASSERT_FALSE(mgr.DelInfo("admin", tmp));
  ASSERT_FALSE(mgr.DelInfo("admin", tmp)) << "an absent key in an existing namespace is fine";
  std::tie(p, size, up, gerr) = mgr.GetInfo("admin", tmp);
  EXPECT_TRUE(gerr.Is(fileshdr::ErrNotFound));
}

TEST_F(UploadMgrTest, NegativeSizeAcceptsNoProgress) {
  ASSERT_FALSE(mgr.AddInfo("admin", "neg", tmp, -1));
  EXPECT_TRUE(mgr.SetInfo("admin", tmp, 0).Is(fileshdr::ErrGreaterThanSize));
}

TEST_F(UploadMgrTest, ListInfoAndMissingNamespace) {
  auto [none, err] = mgr.ListInfo("admin");
  EXPECT_EQ(err.Message(), "bucket not found");
  EXPECT_EQ(mgr.DelInfo("admin", tmp).Message(), "bucket not found");

  ASSERT_FALSE(mgr.AddInfo("admin", "docs/report.pdf", tmp, 300));
  ASSERT_FALSE(mgr.AddInfo("admin", "b", fileshdr::getTmpPath("b"), 2));
  auto [two, lerr] = mgr.ListInfo("admin");
  ASSERT_FALSE(lerr);
  ASSERT_EQ(two.size(), 2u);
  ASSERT_FALSE(mgr.DelInfo("admin", tmp));
  ASSERT_FALSE(mgr.DelInfo("admin", fileshdr::getTmpPath("b")));
  auto [empty, eerr] = mgr.ListInfo("admin");
  EXPECT_FALSE(eerr);
  EXPECT_TRUE(empty.empty());

  kv.Put("uploads/admin", "uploadings/x", "not json");
  auto [bad, berr] = mgr.ListInfo("admin");
  EXPECT_TRUE(berr);
  EXPECT_TRUE(bad.empty());
  auto [p, s, u, gerr] = mgr.GetInfo("admin", "uploadings/x");
  EXPECT_TRUE(gerr);
  EXPECT_FALSE(gerr.Is(fileshdr::ErrNotFound));
}

TEST_F(UploadMgrTest, LongPathPassesTheStoreLimitError) {
  const std::string longPath(1000, 'p');
  Error err = mgr.AddInfo("admin", longPath, fileshdr::getTmpPath(longPath), 1);
  EXPECT_EQ(err.Message(), "can not set string value longer than 1024");
}

// The record grows as the count rises; an upload whose last record would
// not fit is refused at creation instead of failing at a later chunk that
// can never be stored.
TEST_F(UploadMgrTest, RecordMustFitWhenComplete) {
  const std::string frame = R"({"realFilePath":"","size":10,"uploaded":0})";
  struct Case {
    size_t pathLen;
    int64_t size;
    bool accepted;
  };
  const Case cases[] = {
      {1024 - frame.size(), 10, false},     // 1024 bytes now, 1025 when complete
      {1024 - frame.size() - 1, 10, true},  // 1024 bytes when complete
      {1024 - frame.size(), 0, true},       // complete at creation
      {1024 - frame.size(), -5, true},      // a negative size never advances
  };
  char letter = 'a';
  for (const auto& k : cases) {
    const std::string path(k.pathLen, letter++);
    const std::string tmp = fileshdr::getTmpPath(path);
    Error err = mgr.AddInfo("admin", path, tmp, k.size);
    auto [p, s, u, gerr] = mgr.GetInfo("admin", tmp);
    if (!k.accepted) {
      EXPECT_EQ(err.Message(), "can not set string value longer than 1024") << k.pathLen;
      EXPECT_TRUE(gerr.Is(fileshdr::ErrNotFound)) << "nothing written";
      continue;
    }
    ASSERT_OK(err) << k.pathLen;
    if (k.size > 0) {
      EXPECT_FALSE(mgr.SetInfo("admin", tmp, k.size)) << k.pathLen;
    }
  }
}

class AutoLockerTest : public ::testing::Test {
 protected:
  LimitedKV kv;
  testsupport::RecordingContext c;
  const std::string key = "admin/uploadings/abc";
};

TEST_F(AutoLockerTest, RunsUnderTheLockAndRepliesAfterUnlock) {
  bool ran = false;
  c.on_reply = [&] { EXPECT_FALSE(kv.Locked(key)) << "the reply must follow the unlock"; };
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply& r) {
    ran = true;
    EXPECT_TRUE(kv.Locked(key));
    r.Success(200);
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.body, R"({"msg":"OK"})");
  EXPECT_TRUE(c.Errors().empty());
  EXPECT_FALSE(kv.Locked(key));
}

TEST_F(AutoLockerTest, HeldLockRefusesWithoutRunning) {
  ASSERT_FALSE(kv.TryLock(key));
  bool ran = false;
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(c.body, R"({"error":"fail to lock the file"})");
  ASSERT_EQ(c.Errors().size(), 1u);
  EXPECT_EQ(c.Errors()[0].first.Message(), "fail to lock the file");
  EXPECT_TRUE(kv.Locked(key)) << "someone else's lock is left alone";
}

TEST_F(AutoLockerTest, FaultReleasesTheLock) {
  testing::internal::CaptureStdout();
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply&) { throw std::runtime_error("boom"); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "boom\n");
  EXPECT_FALSE(kv.Locked(key));
  // Nothing was written by the section: a bare 200 would report the
  // failure as success, so the reply is the 500 of any other fault.
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(c.body, "");
  // The next request with the key gets through.
  testsupport::RecordingContext c2;
  fileshdr::AutoLocker(&kv, c2, key).Exec([&](fileshdr::LockedReply& r) {
    r.Fail(404, fileshdr::ErrNotFound);
  });
  EXPECT_EQ(c2.code, 404);
  EXPECT_EQ(c2.body, R"({"error":"upload info not found"})");
  ASSERT_EQ(c2.Errors().size(), 1u);
}

TEST_F(AutoLockerTest, FaultKeepsTheReplyAlreadyMade) {
  testing::internal::CaptureStdout();
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply& r) {
    r.Fail(500, fileshdr::ErrGreaterThanSize);
    throw 7;
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "unknown fault in a locked upload section\n");
  EXPECT_FALSE(kv.Locked(key));
  EXPECT_EQ(c.code, 500);
  EXPECT_EQ(c.body, R"({"error":"uploaded is greater than file size"})");
}

TEST_F(AutoLockerTest, LostLockIsReportedNotReplied) {
  testing::internal::CaptureStdout();
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply& r) {
    ASSERT_FALSE(kv.Unlock(key));  // someone removed it meanwhile
    r.Success(200);
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no lock to unlock\n");
  EXPECT_EQ(c.code, 200);
}

// The fault's text goes to the log: client input quoted in it (a path with
// a new line) stays on its line.
TEST_F(AutoLockerTest, FaultTextStaysOnItsLine) {
  testing::internal::CaptureStdout();
  fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply&) {
    throw std::runtime_error("no file a\n[WEB] forged\x1b[0m");
  });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "no file a\\n[WEB] forged\\x1b[0m\n");
  EXPECT_FALSE(kv.Locked(key));
}

// A body that never arrived has no request to answer: the section's cut
// passes on to the panic guard unreplied and unlogged, the lock released.
TEST_F(AutoLockerTest, CutBodyPassesOnAfterTheUnlock) {
  testing::internal::CaptureStdout();
  EXPECT_THROW(fileshdr::AutoLocker(&kv, c, key).Exec([&](fileshdr::LockedReply&) { throw web::BodyCut{}; }),
               web::BodyCut);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(kv.Locked(key));
  EXPECT_EQ(c.code, 0) << "no reply";
  EXPECT_FALSE(c.committed);
}
