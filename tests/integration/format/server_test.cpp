// A real server's database, read by the independent reader; and a database
// made by the independent writer, served by the real server.
#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "tests/support/pagefile/expect.h"
#include "tests/support/pagefile/reader.h"
#include "tests/support/pagefile/writer.h"
#include "tests/support/test_server.h"

namespace {

namespace pagefile = testsupport::pagefile;
using pagefile::Content;
using pagefile::Entries;
using pagefile::ReadResult;
using testsupport::ServerOptions;
using testsupport::TestServer;

const std::string kPwd = "format-check-pwd";

ServerOptions opts() {
  ServerOptions o;
  o.env = {{"TOKENSECRET", "format-check-secret"}, {"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}};
  return o;
}

std::string sha1hex(const std::string& s) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  std::string out;
  char b[3];
  for (unsigned char c : d) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

testsupport::Headers login(TestServer& s) {
  auto r = s.Request("POST", "/v1/users/login", {}, "{\"user\":\"admin\",\"pwd\":\"" + kPwd + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  EXPECT_EQ(c.rfind("tk=", 0), 0u) << c;
  return {{"Cookie", c.substr(0, c.find(';'))}};
}

std::string record(const std::string& path, int64_t size, int64_t uploaded) {
  return "{\"realFilePath\":\"" + path + "\",\"size\":" + std::to_string(size) +
         ",\"uploaded\":" + std::to_string(uploaded) + "}";
}

// The buckets every server database has, with what the first start and
// `uploads` put there; `digests` (storage path -> SHA-256 in hex) are the
// finished uploads' records in "checksums".
void expectServerContent(const ReadResult& r, int64_t t0, int64_t t1, const Entries& uploads,
                         const std::map<std::string, std::string>& digests = {}) {
  std::set<std::string> names;
  for (auto& [n, e] : r.content) names.insert(n);
  std::set<std::string> want = {"bools", "floats", "int64s", "ints", "locks", "roles", "strings", "users", "usersInit"};
  if (!uploads.empty()) want.insert("uploads/admin");
  if (!digests.empty()) want.insert("checksums");
  EXPECT_EQ(names, want);
  if (r.content.count("checksums")) {
    const Entries& got = r.content.at("checksums");
    EXPECT_EQ(got.size(), digests.size());
    for (const auto& [fp, sha] : digests) {
      auto it = got.find(fp);
      ASSERT_NE(it, got.end()) << fp;
      EXPECT_NE(it->second.find("\"sha256\":\"" + sha + "\""), std::string::npos) << it->second;
    }
  }
  for (const char* typed : {"bools", "floats", "int64s", "ints", "locks", "strings"}) {
    auto it = r.content.find(typed);
    if (it == r.content.end()) continue;
    EXPECT_TRUE(it->second.empty()) << typed;
    auto info = r.buckets.at(typed);
    EXPECT_TRUE(info.isInline) << typed;
    EXPECT_EQ(info.inlineValue, pagefile::InlineBucketValue({})) << typed << ": an empty bucket is 32 bytes";
  }
  ASSERT_TRUE(r.content.count("roles"));
  EXPECT_EQ(r.content.at("roles"), (Entries{{"admin", "admin"}}));
  EXPECT_EQ(r.buckets.at("roles").inlineValue, pagefile::InlineBucketValue({{"admin", "admin"}}));
  ASSERT_TRUE(r.content.count("users"));
  ASSERT_EQ(r.content.at("users").size(), 1u);
  const std::string& hash = r.content.at("users").begin()->second;
  EXPECT_EQ(r.content.at("users").begin()->first, "admin");
  EXPECT_EQ(hash.size(), 60u) << hash;
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u) << hash;
  ASSERT_TRUE(r.content.count("usersInit"));
  auto& init = r.content.at("usersInit");
  ASSERT_EQ(init.size(), 1u);
  ASSERT_TRUE(init.count("initTime"));
  const std::string& t = init.at("initTime");
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.find_first_not_of("0123456789"), std::string::npos) << t;
  int64_t v = t.empty() ? 0 : std::stoll(t);
  EXPECT_GE(v, t0);
  EXPECT_LE(v, t1);
  for (const char* small : {"roles", "users", "usersInit"}) EXPECT_TRUE(r.buckets.at(small).isInline) << small;
  if (!uploads.empty() && r.content.count("uploads/admin")) {
    EXPECT_EQ(r.content.at("uploads/admin"), uploads);
  }
}

TEST(ServerDatabase, ReadsBackAndServesWriterMadeFile) {
  TestServer s;
  int64_t t0 = now();
  ASSERT_TRUE(s.Start(opts())) << s.LastError();
  auto auth = login(s);
  int64_t t1 = now();

  // One upload with a first chunk of 99 bytes: its record stays.
  auto r = s.Request("POST", "/v1/fs/files", auth, "{\"path\":\"docs/report.pdf\",\"fileSize\":300}");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string b64;
  for (int i = 0; i < 33; i++) b64 += "AAAA";
  r = s.Request("PATCH", "/v1/fs/files/chunks", auth,
                "{\"path\":\"docs/report.pdf\",\"content\":\"" + b64 + "\",\"offset\":0}");
  ASSERT_EQ(r.status, 200) << r.body;
  Entries uploads{{"uploadings/d27cc7eb2b2a0879b6a8af3b6f0fb880af76102c", record("docs/report.pdf", 300, 99)}};
  ASSERT_EQ("uploadings/" + sha1hex("docs/report.pdf"), uploads.begin()->first);
  ASSERT_TRUE(s.Stop().has_value());

  std::string db = s.Root() + "/ferrydock.db";
  ReadResult first = pagefile::ReadPath(db);
  pagefile::ExpectClean(first, {}, "first start: ");
  expectServerContent(first, t0, t1, uploads);
  EXPECT_TRUE(first.buckets.at("uploads/admin").isInline);
  EXPECT_EQ(first.pageSize, 4096u);

  // Enough records to take the user's namespace past the inline limit.
  ASSERT_TRUE(s.Restart()) << s.LastError();
  auth = login(s);
  for (int i = 0; i < 12; i++) {
    std::string p = "batch/file-" + std::to_string(i) + ".bin";
    r = s.Request("POST", "/v1/fs/files", auth, "{\"path\":\"" + p + "\",\"fileSize\":1000}");
    ASSERT_EQ(r.status, 200) << r.body;
    uploads["uploadings/" + sha1hex(p)] = record(p, 1000, 0);
  }
  ASSERT_TRUE(s.Stop().has_value());
  ReadResult second = pagefile::ReadPath(db);
  pagefile::ExpectClean(second, {}, "second start: ");
  expectServerContent(second, t0, t1, uploads);
  EXPECT_FALSE(second.buckets.at("uploads/admin").isInline) << "13 records exceed a quarter page";
  // Six typed-bucket commits at every start, three namespaces, 12 records.
  EXPECT_GE(second.meta.txid, first.meta.txid + 6 + 12);

  // The same content, laid out by the independent writer: small leaves,
  // a branch, free pages. The server must log in and list the uploads.
  pagefile::WriteOptions wo;
  wo.leafFill = 400;
  wo.branchFanout = 3;
  wo.freePages = 20;
  wo.txid = 41;
  std::string bytes = pagefile::Write(second.content, wo);
  ASSERT_TRUE(pagefile::SaveSparse(db, bytes, 4096));
  ASSERT_TRUE(s.Restart()) << s.LastError() << s.Stderr();
  auth = login(s);
  r = s.Request("GET", "/v1/fs/uploadings", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  for (int i = 0; i < 12; i++) EXPECT_NE(r.body.find("batch/file-" + std::to_string(i) + ".bin"), std::string::npos);
  EXPECT_NE(r.body.find("docs/report.pdf"), std::string::npos) << r.body;
  // Finish one upload: its record goes away.
  std::string data(1000, 'z');
  r = s.Request("POST", "/v1/fs/files", auth, "{\"path\":\"small.txt\",\"fileSize\":3}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = s.Request("PATCH", "/v1/fs/files/chunks", auth, "{\"path\":\"small.txt\",\"content\":\"YWJj\",\"offset\":0}");
  ASSERT_EQ(r.status, 200) << r.body;
  r = s.Request("DELETE", "/v1/fs/uploadings?fp=batch/file-3.bin", auth);
  ASSERT_EQ(r.status, 200) << r.body;
  uploads.erase("uploadings/" + sha1hex("batch/file-3.bin"));
  ASSERT_TRUE(s.Stop().has_value());
  ReadResult third = pagefile::ReadPath(db);
  pagefile::ExpectClean(third, {"would fit inline"}, "after serving the writer's file: ");
  // The finished upload's SHA-256 is kept in a bucket of its own.
  expectServerContent(third, t0, t1, uploads,
                      {{"files/small.txt", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}});
  EXPECT_GE(third.meta.txid, 42u + 6);
}

}  // namespace
