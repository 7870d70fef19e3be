// The SHA-256 of files written through WebDAV, on the real binary: a PUT
// stores the digest of the bytes it wrote, MOVE carries digests (a
// folder's too), COPY stores the digest of the bytes it copied, and DELETE
// drops them; GET /v1/fs/checksums serves them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/integration/webdav/dav_server.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/upload_client.h"

namespace {

using testsupport::RandomBytes;
using testsupport::Response;
using testsupport::Sha256Hex;

class DavDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(s.Start()) << s.srv.LastError();
    cookie = s.SignIn();
  }
  std::string at(const std::string& rel) const { return s.srv.Root() + "/files/" + rel; }
  // The digest GET /v1/fs/checksums answers for a client path; "" on a
  // refusal.
  std::string shaOf(const std::string& client) {
    Response r = s.srv.Request("GET", "/v1/fs/checksums?fp=" + testsupport::UrlEncode(client), {{"Cookie", cookie}});
    EXPECT_EQ(r.status, 200) << client << " " << r.body;
    if (r.status != 200) return "";
    return std::string(boost::json::parse(r.body).as_object().at("sha256").as_string());
  }
  // Other bytes of the same length with the old times: a change size and
  // time cannot see, so a digest that still comes back was stored by the
  // write, not computed on request.
  void tamperKeepingStat(const std::string& rel) {
    const std::string p = at(rel);
    const std::string other = RandomBytes(static_cast<size_t>(std::filesystem::file_size(p)), 999);
    ASSERT_TRUE(testsupport::OverwriteKeepingTimes(p, other)) << p;
  }

  // A new file of other bytes with the size and times of `st`: a record
  // left behind at its path would match it and answer the old digest.
  std::string plant(const std::string& rel, const struct stat& st, unsigned seed) {
    const std::string data = RandomBytes(static_cast<size_t>(st.st_size), seed);
    testsupport::WriteFile(at(rel), data);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    return data;
  }
  struct stat statOf(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(at(rel).c_str(), &st), 0) << rel;
    return st;
  }

  davtest::DavServer s;
  std::string cookie;
};

TEST_F(DavDigests, PutStoresTheDigestOfTheBytesWritten) {
  // Empty, tiny, one buffer, and past the PUT's 16 MiB buffer (two writes).
  for (size_t size : {size_t{0}, size_t{1}, size_t{300000}, size_t{(17 << 20) + 5}}) {
    const std::string name = "p" + std::to_string(size) + ".bin";
    const std::string data = RandomBytes(size, static_cast<unsigned>(size) + 1);
    ASSERT_EQ(s.Dav("PUT", "/dav/" + name, {}, data).status, 201) << size;
    if (size > 0) tamperKeepingStat(name);
    EXPECT_EQ(shaOf("/" + name), Sha256Hex(data)) << size;
  }
  // A PUT over a file replaces its digest.
  ASSERT_EQ(s.Dav("PUT", "/dav/p1.bin", {}, "replaced").status, 204);
  tamperKeepingStat("p1.bin");
  EXPECT_EQ(shaOf("/p1.bin"), Sha256Hex("replaced"));
}

TEST_F(DavDigests, MoveCarriesDigestsOfAFileAndOfAFoldersEntries) {
  const std::string a = RandomBytes(5000, 11), b = RandomBytes(7000, 12), c = RandomBytes(9000, 13);
  ASSERT_EQ(s.Dav("PUT", "/dav/a.bin", {}, a).status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir").status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/dir/sub").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/dir/sub/b.bin", {}, b).status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/target.bin", {}, c).status, 201);

  EXPECT_EQ(s.Dav("MOVE", "/dav/a.bin", {{"Destination", s.URL() + "a2.bin"}}).status, 201);
  EXPECT_EQ(s.Dav("MOVE", "/dav/dir", {{"Destination", s.URL() + "moved"}}).status, 201);
  for (const char* rel : {"a2.bin", "moved/sub/b.bin"}) tamperKeepingStat(rel);
  EXPECT_EQ(shaOf("/a2.bin"), Sha256Hex(a));
  EXPECT_EQ(shaOf("/moved/sub/b.bin"), Sha256Hex(b));

  // Onto a file that exists: the moved file's digest replaces the target's.
  EXPECT_EQ(s.Dav("MOVE", "/dav/a2.bin", {{"Destination", s.URL() + "target.bin"}}).status, 204);
  tamperKeepingStat("target.bin");
  EXPECT_EQ(shaOf("/target.bin"), Sha256Hex(a));
  // Nothing stays at the names moved away from.
  const struct stat sa = statOf("target.bin"), sb = statOf("moved/sub/b.bin");
  const std::string a3 = plant("a2.bin", sa, 21);
  const std::string b3 = plant("dir/sub/b.bin", sb, 22);
  EXPECT_EQ(shaOf("/a2.bin"), Sha256Hex(a3));
  EXPECT_EQ(shaOf("/dir/sub/b.bin"), Sha256Hex(b3));
}

TEST_F(DavDigests, CopyStoresTheDigestOfTheBytesItCopied) {
  const std::string a = RandomBytes(6000, 31), b = RandomBytes(8000, 32);
  ASSERT_EQ(s.Dav("PUT", "/dav/src.bin", {}, a).status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/tree").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/tree/b.bin", {}, b).status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/old.bin", {}, "the target's old bytes").status, 201);

  EXPECT_EQ(s.Dav("COPY", "/dav/src.bin", {{"Destination", s.URL() + "old.bin"}}).status, 204);
  EXPECT_EQ(s.Dav("COPY", "/dav/tree", {{"Destination", s.URL() + "tree2"}, {"Depth", "infinity"}}).status, 201);
  for (const char* rel : {"old.bin", "tree2/b.bin"}) tamperKeepingStat(rel);
  EXPECT_EQ(shaOf("/old.bin"), Sha256Hex(a));
  EXPECT_EQ(shaOf("/tree2/b.bin"), Sha256Hex(b));

  // The copy hashes what it read, not the source's record: a source
  // changed unseen gives its copy the digest of the bytes there now.
  tamperKeepingStat("src.bin");
  const std::string now = testsupport::ReadFile(at("src.bin"));
  EXPECT_EQ(s.Dav("COPY", "/dav/src.bin", {{"Destination", s.URL() + "fresh.bin"}}).status, 201);
  EXPECT_EQ(shaOf("/fresh.bin"), Sha256Hex(now));
  EXPECT_EQ(shaOf("/src.bin"), Sha256Hex(a)) << "the source keeps its stored record";
}

TEST_F(DavDigests, DeleteDropsTheDigestsOfAFileAndOfAFoldersEntries) {
  const std::string a = RandomBytes(4000, 41), b = RandomBytes(6000, 42);
  ASSERT_EQ(s.Dav("PUT", "/dav/d.bin", {}, a).status, 201);
  ASSERT_EQ(s.Dav("MKCOL", "/dav/t").status, 201);
  ASSERT_EQ(s.Dav("PUT", "/dav/t/b.bin", {}, b).status, 201);
  const struct stat sa = statOf("d.bin"), sb = statOf("t/b.bin");
  EXPECT_EQ(s.Dav("DELETE", "/dav/d.bin").status, 204);
  EXPECT_EQ(s.Dav("DELETE", "/dav/t").status, 204);
  const std::string a2 = plant("d.bin", sa, 51);
  const std::string b2 = plant("t/b.bin", sb, 52);
  EXPECT_EQ(shaOf("/d.bin"), Sha256Hex(a2));
  EXPECT_EQ(shaOf("/t/b.bin"), Sha256Hex(b2));
}

}  // namespace
