// RunningHashes: the digest of an upload fed piece by piece, and the cases
// where it must give none rather than a wrong one.
#include "src/checksums/running.h"

#include <openssl/evp.h>

#include <string>

#include <gtest/gtest.h>

#include "src/checksums/hasher.h"

namespace {

std::string sha256(const std::string& s) {
  checksums::Hasher h;
  h.Update(s);
  return h.FinalHex();
}

TEST(Hasher, KnownDigestsAndAClonedStateGoesOnAlone) {
  checksums::Hasher h;
  h.Update("hello ");
  checksums::Hasher c = h.Clone();
  h.Update("world");
  c.Update("there");
  EXPECT_EQ(h.FinalHex(), "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(c.FinalHex(), sha256("hello there"));
  checksums::Hasher s1(checksums::Hasher::Algo::SHA1);
  s1.Update("abc");
  EXPECT_EQ(s1.FinalHex(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(RunningHashes, PiecesInOrderGiveTheWholeDigest) {
  checksums::RunningHashes t;
  t.Add("k", 0, "hello ", 6);
  t.Add("k", 6, "world", 5);
  EXPECT_EQ(t.Take("k", 11), sha256("hello world"));
  EXPECT_EQ(t.Take("k", 11), std::nullopt);  // taken once
}

TEST(RunningHashes, NoDigestRatherThanAWrongOne) {
  struct Case {
    const char* what;
    void (*feed)(checksums::RunningHashes&);
    int64_t size;
  } cases[] = {
      {"a gap", [](checksums::RunningHashes& t) { t.Add("k", 0, "abc", 3); t.Add("k", 5, "de", 2); }, 7},
      {"a repeat", [](checksums::RunningHashes& t) { t.Add("k", 0, "abc", 3); t.Add("k", 0 + 1, "bc", 2); }, 3},
      {"the gap healed later", [](checksums::RunningHashes& t) {
         t.Add("k", 0, "abc", 3); t.Add("k", 5, "de", 2); t.Add("k", 3, "xy", 2); }, 5},
      {"started past zero (after a restart)", [](checksums::RunningHashes& t) { t.Add("k", 4, "abcd", 4); }, 8},
      {"short of the size", [](checksums::RunningHashes& t) { t.Add("k", 0, "abc", 3); }, 4},
  };
  for (const Case& c : cases) {
    checksums::RunningHashes t;
    c.feed(t);
    EXPECT_EQ(t.Take("k", c.size), std::nullopt) << c.what;
  }
}

TEST(RunningHashes, OffsetZeroStartsAfreshAndForgetDrops) {
  checksums::RunningHashes t;
  t.Add("k", 0, "junk", 4);
  t.Add("k", 0, "ab", 2);
  EXPECT_EQ(t.Take("k", 2), sha256("ab"));
  t.Add("k", 0, "ab", 2);
  t.Forget("k");
  EXPECT_EQ(t.Take("k", 2), std::nullopt);
}

TEST(RunningHashes, TheLeastRecentlyFedGivesWayWhenFull) {
  checksums::RunningHashes t;
  for (size_t i = 0; i < checksums::RunningHashes::kMaxEntries; ++i) t.Add("u" + std::to_string(i), 0, "x", 1);
  t.Add("u0", 1, "y", 1);  // touched: now the newest
  t.Add("new", 0, "z", 1);
  EXPECT_EQ(t.Take("u1", 1), std::nullopt);
  EXPECT_EQ(t.Take("u0", 2), sha256("xy"));
  EXPECT_EQ(t.Take("new", 1), sha256("z"));
}

}  // namespace
