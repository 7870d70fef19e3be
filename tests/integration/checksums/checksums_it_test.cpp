// GET /v1/fs/checksums against the real binary: the digest an upload stored,
// recomputed once a file changed outside the server, carried by a move and
// dropped by a delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/upload_client.h"

namespace {

using testsupport::RandomBytes;
using testsupport::Sha256Hex;

class ChecksumsIT : public testsupport::UploadsIT {
 protected:
  // Uploads `data` to the client path through the JSON chunks.
  void upload(const std::string& path, const std::string& data, size_t chunk = 64 << 10) {
    ASSERT_EQ(client_->Create(path, static_cast<int64_t>(data.size())).status, 200);
    if (data.empty()) {
      ASSERT_EQ(client_->Chunk(path, "", 0).status, 200);
      return;
    }
    ASSERT_EQ(client_->UploadAll(path, data, chunk).status, 200);
  }
  testsupport::Response get(const std::string& fp) {
    return client_->Do("GET", "/v1/fs/checksums?fp=" + testsupport::UrlEncode(fp));
  }
  std::string shaOf(const std::string& fp) {
    auto r = get(fp);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return "";
    return std::string(boost::json::parse(r.body).as_object().at("sha256").as_string());
  }
  // Replaces the file's bytes with others of the same length and gives it
  // back its times: a change that size and time cannot see, so a digest
  // that still comes back was stored, not computed now.
  void tamperKeepingStat(const std::string& rel) {
    const std::string p = at(rel);
    const std::string other = RandomBytes(static_cast<size_t>(std::filesystem::file_size(p)), 999);
    ASSERT_TRUE(testsupport::OverwriteKeepingTimes(p, other)) << p;
  }

};

TEST_F(ChecksumsIT, UploadStoresTheDigestOfTheBytesSent) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{300000}}) {
    const std::string path = "/up/f" + std::to_string(size);
    const std::string data = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    upload(path, data);
    auto r = get(path);
    ASSERT_EQ(r.status, 200) << r.body;
    auto o = boost::json::parse(r.body).as_object();
    EXPECT_EQ(o.at("sha256").as_string(), Sha256Hex(data));
    EXPECT_EQ(o.at("size").as_int64(), static_cast<int64_t>(size));
    EXPECT_TRUE(o.at("modTime").is_string());
    if (size == 0) continue;
    // Stored at the upload: a change invisible to size and time still
    // shows the upload's digest.
    tamperKeepingStat("files" + path);
    EXPECT_EQ(shaOf(path), Sha256Hex(data));
  }
}

TEST_F(ChecksumsIT, StaleAfterAnOutsideChangeIsComputedAgain) {
  const std::string data = RandomBytes(100000, 3);
  upload("/s.bin", data);
  ASSERT_EQ(shaOf("/s.bin"), Sha256Hex(data));
  const std::string changed = data + "more";
  testsupport::WriteFile(at("files/s.bin"), changed);
  EXPECT_EQ(shaOf("/s.bin"), Sha256Hex(changed));
  // A file the server never saw being written gets one too.
  testsupport::WriteFile(at("files/outside.txt"), "hello");
  EXPECT_EQ(shaOf("/outside.txt"), Sha256Hex("hello"));
  // ... and keeps it: the one computed now is stored.
  tamperKeepingStat("files/outside.txt");
  EXPECT_EQ(shaOf("/outside.txt"), Sha256Hex("hello"));
}

TEST_F(ChecksumsIT, MoveCarriesDigestsOfAFileAndOfAFoldersEntries) {
  const std::string a = RandomBytes(5000, 11), b = RandomBytes(7000, 12), c = RandomBytes(9000, 13);
  upload("/m/a.bin", a);
  upload("/dir/sub/b.bin", b);
  upload("/dir/c.bin", c);
  upload("/dirx/c.bin", c);  // shares the folder's name as a prefix, not its place
  namespace json = boost::json;
  auto mv = [&](const std::string& from, const std::string& to) {
    return client_->Do("PATCH", "/v1/fs/files/move",
                       json::serialize(json::object{{"oldPath", from}, {"newPath", to}}));
  };
  ASSERT_EQ(mv("/m/a.bin", "/m/a2.bin").status, 200);
  ASSERT_EQ(mv("/dir", "/moved").status, 200);
  for (const char* rel : {"files/m/a2.bin", "files/moved/sub/b.bin", "files/moved/c.bin"}) tamperKeepingStat(rel);
  EXPECT_EQ(shaOf("/m/a2.bin"), Sha256Hex(a));
  EXPECT_EQ(shaOf("/moved/sub/b.bin"), Sha256Hex(b));
  EXPECT_EQ(shaOf("/moved/c.bin"), Sha256Hex(c));
  // The entry beside the moved folder kept its record where it was.
  tamperKeepingStat("files/dirx/c.bin");
  EXPECT_EQ(shaOf("/dirx/c.bin"), Sha256Hex(c));
}

TEST_F(ChecksumsIT, DeleteDropsTheDigestsOfAFileAndOfAFoldersEntries) {
  const std::string a = RandomBytes(4000, 21), b = RandomBytes(6000, 22);
  upload("/d/a.bin", a);
  upload("/tree/x/b.bin", b);
  struct stat sta, stb;
  ASSERT_EQ(::stat(at("files/d/a.bin").c_str(), &sta), 0);
  ASSERT_EQ(::stat(at("files/tree/x/b.bin").c_str(), &stb), 0);
  ASSERT_EQ(client_->Do("DELETE", "/v1/fs/files?fp=" + testsupport::UrlEncode("/d/a.bin")).status, 200);
  ASSERT_EQ(client_->Do("DELETE", "/v1/fs/files?fp=" + testsupport::UrlEncode("/tree")).status, 200);
  // New files of other bytes with the old sizes and times: a record left
  // behind would match them and answer the old digest.
  auto plant = [&](const std::string& rel, const struct stat& st, uint32_t seed) {
    const std::string data = RandomBytes(static_cast<size_t>(st.st_size), seed);
    testsupport::WriteFile(at(rel), data);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    EXPECT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, 0), 0);
    return data;
  };
  const std::string a2 = plant("files/d/a.bin", sta, 31);
  const std::string b2 = plant("files/tree/x/b.bin", stb, 32);
  EXPECT_EQ(shaOf("/d/a.bin"), Sha256Hex(a2));
  EXPECT_EQ(shaOf("/tree/x/b.bin"), Sha256Hex(b2));
}

TEST_F(ChecksumsIT, UploadResumedAfterARestartStoresTheWholeFilesDigest) {
  const std::string data = RandomBytes(600000, 41);
  ASSERT_EQ(client_->Create("/r.bin", static_cast<int64_t>(data.size())).status, 200);
  ASSERT_EQ(client_->Chunk("/r.bin", data.substr(0, 250000), 0).status, 200);
  server_->Kill();
  ASSERT_EQ(server_->Restart(), "");
  client_ = std::make_unique<testsupport::UploadClient>(*server_);
  ASSERT_EQ(client_->UploadAll("/r.bin", data, 100000, 250000).status, 200);
  tamperKeepingStat("files/r.bin");
  EXPECT_EQ(shaOf("/r.bin"), Sha256Hex(data));
}

TEST_F(ChecksumsIT, Refusals) {
  ASSERT_EQ(client_->Do("POST", "/v1/fs/dirs", R"({"path":"/folder"})").status, 200);
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/v1/fs/checksums", 400},
      {"/v1/fs/checksums?fp=", 400},
      {"/v1/fs/checksums?fp=%2Ffolder", 400},
      {"/v1/fs/checksums?fp=%2Fmissing.bin", 404},
  };
  for (const Case& c : cases) {
    auto r = client_->Do("GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find("\"error\""), std::string::npos) << c.target;
  }
  if (authOn()) {
    // Only the administrator: a request without the session is refused.
    testsupport::WriteFile(at("files/open.txt"), "x");
    auto r = testsupport::Request(server_->port(), "GET", "/v1/fs/checksums?fp=%2Fopen.txt", {}, "", 10000);
    EXPECT_EQ(r.status, 401);
  }
}

}  // namespace
