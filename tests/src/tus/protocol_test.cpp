// The tus protocol's header texts as the endpoint reads and writes them.
#include "src/tus/protocol.h"

#include <gtest/gtest.h>

#include "src/tus/record.h"

namespace {

TEST(TusMetadata, PairsKeysWithoutValuesAndRefusals) {
  auto [m, err] = tus::ParseMetadata("filename d29ybGRfZG9taW5hdGlvbl9wbGFuLnBkZg==, is_confidential,folder L2EgYg==");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(m["filename"], "world_domination_plan.pdf");
  EXPECT_EQ(m["folder"], "/a b");
  EXPECT_EQ(m.count("is_confidential"), 1u);
  EXPECT_EQ(m["is_confidential"], "");
  EXPECT_TRUE(tus::ParseMetadata("").first.empty());
  for (const char* bad : {"filename !!!", "a YQ==,a Yg==", ",x", "filename YQ==,"}) {
    EXPECT_TRUE(tus::ParseMetadata(bad).second) << bad;
  }
}

TEST(TusChecksum, AlgorithmsAndDigestLengths) {
  EXPECT_FALSE(tus::ParseChecksum("sha1 Kq5sNclPz7QV2+lfQIuc6R7oRu0=").second);
  EXPECT_FALSE(tus::ParseChecksum("sha256 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=").second);
  EXPECT_EQ(tus::ParseChecksum("sha256 47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=").first.digest.size(), 32u);
  EXPECT_TRUE(tus::ParseChecksum("md5 1B2M2Y8AsgTpgAmY7PhCfg==").second.Is(tus::ErrUnsupportedChecksum));
  for (const char* bad : {"sha1", "sha1 !!", "sha256 Kq5sNclPz7QV2+lfQIuc6R7oRu0=", ""}) {
    EXPECT_TRUE(tus::ParseChecksum(bad).second.Is(tus::ErrBadChecksum)) << bad;
  }
}

TEST(TusTexts, SizesDatesAndIds) {
  int64_t v = -1;
  EXPECT_TRUE(tus::ParseSize("0", v) && v == 0);
  EXPECT_TRUE(tus::ParseSize("1073741824", v) && v == 1073741824);
  for (const char* bad : {"", "-1", "+1", " 1", "1e3", "1234567890123456789"}) EXPECT_FALSE(tus::ParseSize(bad, v)) << bad;
  EXPECT_EQ(tus::HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  const std::string id = tus::NewID();
  EXPECT_TRUE(tus::IsID(id));
  EXPECT_NE(id, tus::NewID());
  EXPECT_FALSE(tus::IsID("../../etc/passwd"));
  EXPECT_FALSE(tus::IsID(id.substr(1)));
}

TEST(TusRecord, RoundTripAndDamage) {
  tus::Record r{"admin", "/a/b.txt", "filename Yi50eHQ=", 100, 40, 1700000000123};
  tus::Record back;
  ASSERT_FALSE(tus::DecodeRecord(tus::EncodeRecord(r), back));
  EXPECT_EQ(back.user, r.user);
  EXPECT_EQ(back.path, r.path);
  EXPECT_EQ(back.metadata, r.metadata);
  EXPECT_EQ(back.size, 100);
  EXPECT_EQ(back.offset, 40);
  EXPECT_EQ(back.expires, 1700000000123);
  for (const char* bad : {"", "[]", "{\"user\":\"a\"}", "{\"user\":1,\"path\":\"\",\"metadata\":\"\",\"size\":0,\"offset\":0,\"expires\":0}"}) {
    EXPECT_TRUE(tus::DecodeRecord(bad, back)) << bad;
  }
}

}  // namespace
