// The tus endpoint against the real binary: the protocol's replies and
// refusals, uploads that land in place with their digest, concurrent and
// cut PATCHes, termination and expiry.
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/tus/tus_session.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"

namespace {

using testsupport::RandomBytes;
using testsupport::Response;
using testsupport::Sha256Hex;
using tustest::TusClient;
using tustest::TusServer;

class TusIT : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server_.Start(env()), "");
    client_ = std::make_unique<TusClient>(server_);
  }
  virtual std::vector<std::pair<std::string, std::string>> env() { return {}; }
  std::string at(const std::string& rel) const { return server_.root() + "/" + rel; }
  // The temporary file of an upload URL ("/tus/<id>").
  std::string tmpOf(const std::string& url) const { return at("uploadings/tus/" + url.substr(5)); }
  std::string storedSha(const std::string& fp) {
    auto r = client_->Do("GET", "/v1/fs/checksums?fp=" + testsupport::UrlEncode(fp), {}, "", false);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? std::string(boost::json::parse(r.body).as_object().at("sha256").as_string()) : "";
  }

  TusServer server_;
  std::unique_ptr<TusClient> client_;
};

TEST_F(TusIT, OptionsNamesVersionExtensionsAlgorithmsAndFreeSpace) {
  auto r = client_->Do("OPTIONS", "/tus/", {}, "", false);
  ASSERT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("Tus-Resumable"), "1.0.0");
  EXPECT_EQ(r.Header("Tus-Version"), "1.0.0");
  for (const char* ext : {"creation", "creation-with-upload", "termination", "expiration", "checksum"}) {
    EXPECT_NE(("," + r.Header("Tus-Extension") + ",").find(std::string(",") + ext + ","), std::string::npos) << ext;
  }
  EXPECT_EQ(r.Header("Tus-Checksum-Algorithm"), "sha1,sha256");
  const std::filesystem::space_info sp = std::filesystem::space(server_.root());
  const double max = std::stod(r.Header("Tus-Max-Size"));
  EXPECT_GT(max, 0);
  // Free space moves while other tests write; the same order of size.
  EXPECT_NEAR(max, static_cast<double>(sp.available), static_cast<double>(sp.available) * 0.2 + 1e9);
}

TEST_F(TusIT, EveryRequestButOptionsNeedsTheVersion) {
  const std::string url = client_->MustCreate(10, "v.bin");
  struct Case {
    const char* method;
    std::string target;
  } cases[] = {{"POST", "/tus/"}, {"HEAD", url}, {"PATCH", url}, {"DELETE", url}};
  for (const Case& c : cases) {
    for (const char* version : {"", "0.2.2"}) {
      testsupport::Headers h = {{"Upload-Length", "10"}, {"Upload-Offset", "0"},
                                {"Content-Type", "application/offset+octet-stream"}};
      if (*version) h.emplace_back("Tus-Resumable", version);
      auto r = client_->Do(c.method, c.target, h, "", false);
      EXPECT_EQ(r.status, 412) << c.method << " '" << version << "'";
      EXPECT_EQ(r.Header("Tus-Version"), "1.0.0") << c.method;
    }
  }
  EXPECT_EQ(client_->Offset(url), 0);  // the refused PATCH changed nothing
}

TEST_F(TusIT, CreationRefusals) {
  testsupport::WriteFile(at("files/docs/taken.txt"), "x");
  using tustest::Metadata;
  struct Case {
    const char* what;
    testsupport::Headers headers;
    int status;
    std::string error_has;
  } cases[] = {
      {"no length", {{"Upload-Metadata", Metadata({{"filename", "a"}})}}, 400, "Upload-Length"},
      {"bad length", {{"Upload-Length", "-1"}, {"Upload-Metadata", Metadata({{"filename", "a"}})}}, 400, "Upload-Length"},
      {"deferred", {{"Upload-Defer-Length", "1"}, {"Upload-Metadata", Metadata({{"filename", "a"}})}}, 400, "Defer"},
      {"no filename", {{"Upload-Length", "1"}}, 400, "filename"},
      {"filename with slash", {{"Upload-Length", "1"}, {"Upload-Metadata", Metadata({{"filename", "a/b"}})}}, 400, "filename"},
      {"filename dot-dot", {{"Upload-Length", "1"}, {"Upload-Metadata", Metadata({{"filename", ".."}})}}, 400, "filename"},
      {"not base64", {{"Upload-Length", "1"}, {"Upload-Metadata", "filename !!!"}}, 400, "Upload-Metadata"},
      {"repeated key", {{"Upload-Length", "1"}, {"Upload-Metadata", Metadata({{"filename", "a"}, {"filename", "b"}})}}, 400, "repeated"},
      {"past free space", {{"Upload-Length", "999999999999999999"}, {"Upload-Metadata", Metadata({{"filename", "a"}})}}, 413, "Tus-Max-Size"},
      {"existing target", {{"Upload-Length", "1"}, {"Upload-Metadata", Metadata({{"filename", "taken.txt"}, {"folder", "/docs"}})}}, 409, "file already exists: /docs/taken.txt"},
  };
  for (const Case& c : cases) {
    auto r = client_->Do("POST", "/tus/", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_NE(r.body.find(c.error_has), std::string::npos) << c.what << ": " << r.body;
    EXPECT_FALSE(r.Has("Location")) << c.what;
  }
  EXPECT_EQ(testsupport::ReadFile(at("files/docs/taken.txt")), "x");
  // No temporary file was made (nor, before any upload, their folder).
  EXPECT_TRUE(!std::filesystem::exists(at("uploadings/tus")) || std::filesystem::is_empty(at("uploadings/tus")));
}

TEST_F(TusIT, UploadLandsInItsFolderWithItsDigest) {
  const std::string data = RandomBytes(3 << 20, 5);
  const std::string url = client_->MustCreate(static_cast<int64_t>(data.size()), "big.bin", "/a/b");
  ASSERT_EQ(url.rfind("/tus/", 0), 0u);
  auto h = client_->Head(url);
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Upload-Offset"), "0");
  EXPECT_EQ(h.Header("Upload-Length"), std::to_string(data.size()));
  EXPECT_EQ(h.Header("Cache-Control"), "no-store");
  EXPECT_FALSE(h.Header("Upload-Expires").empty());
  EXPECT_NE(h.Header("Upload-Metadata").find("filename"), std::string::npos);

  // Refusals in the middle change nothing.
  const std::string first = data.substr(0, 1 << 20);
  ASSERT_EQ(client_->Patch(url, 0, first, tustest::ChecksumOf(first, "sha1")).status, 204);
  EXPECT_EQ(client_->Patch(url, 0, first).status, 409);             // behind the offset
  EXPECT_EQ(client_->Patch(url, 5, first).status, 409);             // beside it
  auto wrong_type = client_->Do("PATCH", url, {{"Upload-Offset", "1048576"}, {"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(client_->Patch(url, 1 << 20, data.substr(1 << 20)  + "x").status, 413);  // past the length
  EXPECT_EQ(client_->Patch(url, 1 << 20, "abc", "md5 AAAA").status, 400);
  EXPECT_EQ(client_->Offset(url), 1 << 20);

  auto r = client_->Patch(url, 1 << 20, data.substr(1 << 20), tustest::ChecksumOf(data.substr(1 << 20)));
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.Header("Upload-Offset"), std::to_string(data.size()));
  EXPECT_EQ(testsupport::ReadFile(at("files/a/b/big.bin")), data);
  EXPECT_FALSE(std::filesystem::exists(tmpOf(url)));
  EXPECT_EQ(storedSha("/a/b/big.bin"), Sha256Hex(data));
  // Finished: the upload is gone.
  EXPECT_EQ(client_->Head(url).status, 404);
  EXPECT_EQ(client_->Head("/tus/0123456789abcdef0123456789abcdef").status, 404);
  EXPECT_EQ(client_->Head("/tus/not-an-id").status, 404);
}

TEST_F(TusIT, CreationWithUploadAndEmptyFile) {
  auto r = client_->Do("POST", "/tus/",
                       {{"Upload-Length", "5"},
                        {"Upload-Metadata", tustest::Metadata({{"filename", "w.txt"}})},
                        {"Content-Type", "application/offset+octet-stream"}},
                       "hello");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Upload-Offset"), "5");
  EXPECT_EQ(testsupport::ReadFile(at("files/w.txt")), "hello");

  auto e = client_->Create(0, "empty.txt", "/e");
  ASSERT_EQ(e.status, 201) << e.body;
  EXPECT_TRUE(std::filesystem::exists(at("files/e/empty.txt")));
  EXPECT_EQ(storedSha("/e/empty.txt"), Sha256Hex(""));
}

TEST_F(TusIT, WrongChecksumGets460AndNoneOfItsBytesCount) {
  const std::string data = RandomBytes(200000, 7);
  const std::string url = client_->MustCreate(static_cast<int64_t>(data.size()), "c.bin");
  ASSERT_EQ(client_->Patch(url, 0, data.substr(0, 50000)).status, 204);
  for (const char* algo : {"sha1", "sha256"}) {
    auto r = client_->Patch(url, 50000, data.substr(50000, 50000), tustest::ChecksumOf("other bytes", algo));
    EXPECT_EQ(r.status, 460) << algo << " " << r.body;
    EXPECT_EQ(client_->Offset(url), 50000) << algo;
  }
  ASSERT_EQ(client_->PatchAll(url, data, 50000, 50000).status, 204);
  EXPECT_EQ(testsupport::ReadFile(at("files/c.bin")), data);
  // The refused bytes went through the running digest too; the stored one
  // is still the file's.
  EXPECT_EQ(storedSha("/c.bin"), Sha256Hex(data));
}

TEST_F(TusIT, SecondPatchOfOneUploadIsRefusedWhileTheFirstRuns) {
  const std::string data = RandomBytes(2 << 20, 9);
  const std::string url = client_->MustCreate(static_cast<int64_t>(data.size()), "p.bin");
  testsupport::Headers h = server_.Session();
  h.emplace_back("Tus-Resumable", "1.0.0");
  h.emplace_back("Upload-Offset", "0");
  h.emplace_back("Content-Type", "application/offset+octet-stream");
  h.emplace_back("Content-Length", std::to_string(data.size()));
  const std::string req = testsupport::FormatRequest("PATCH", url, h, "");
  // The first holds the upload once the server has read its head. An empty
  // PATCH at the same offset changes nothing, so it asks until then; but
  // while one of those holds the upload, the first is the one refused, and
  // it is sent again.
  std::unique_ptr<testsupport::Connection> first;
  Response probe;
  for (int attempt = 0; attempt < 20 && probe.status != 423; ++attempt) {
    first = std::make_unique<testsupport::Connection>(server_.port());
    ASSERT_TRUE(first->SendRaw(req + data.substr(0, 1 << 20)));
    for (int i = 0; i < 1000; ++i) {
      probe = client_->Patch(url, 0, "");
      if (probe.status != 204) break;
      struct pollfd p{first->fd(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) break;  // the first was answered: refused
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  EXPECT_EQ(probe.status, 423) << probe.body;
  // One with bytes is refused too, and none of them count (the file's
  // content is compared below).
  Response second = client_->Patch(url, 0, "abc");
  EXPECT_EQ(second.status, 423) << second.body;
  EXPECT_EQ(client_->Do("DELETE", url).status, 423);
  ASSERT_TRUE(first->SendRaw(data.substr(1 << 20)));
  auto r = first->ReadResponse("PATCH", 30000);
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(testsupport::ReadFile(at("files/p.bin")), data);
}

TEST_F(TusIT, ClientThatStopsMidPatchKeepsTheBytesThatArrived) {
  const std::string data = RandomBytes(6 << 20, 11);
  const std::string url = client_->MustCreate(static_cast<int64_t>(data.size()), "cut.bin");
  const size_t sent = (5 << 20) + 12345;  // more than one piece, not a whole number of them
  {
    testsupport::Connection c(server_.port());
    testsupport::Headers h = server_.Session();
    h.emplace_back("Tus-Resumable", "1.0.0");
    h.emplace_back("Upload-Offset", "0");
    h.emplace_back("Content-Type", "application/offset+octet-stream");
    h.emplace_back("Content-Length", std::to_string(data.size()));
    ASSERT_TRUE(c.SendRaw(testsupport::FormatRequest("PATCH", url, h, "") + data.substr(0, sent)));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.Close();
  }
  int64_t offset = -1;
  for (int i = 0; i < 100 && offset != static_cast<int64_t>(sent); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    offset = client_->Offset(url);
  }
  ASSERT_EQ(offset, static_cast<int64_t>(sent));
  ASSERT_EQ(client_->Patch(url, offset, data.substr(sent)).status, 204);
  EXPECT_EQ(testsupport::ReadFile(at("files/cut.bin")), data);
  EXPECT_EQ(storedSha("/cut.bin"), Sha256Hex(data));
}

TEST_F(TusIT, TerminationRemovesTheUpload) {
  const std::string url = client_->MustCreate(100, "t.bin");
  ASSERT_EQ(client_->Patch(url, 0, std::string(40, 'x')).status, 204);
  ASSERT_TRUE(std::filesystem::exists(tmpOf(url)));
  EXPECT_EQ(client_->Do("DELETE", url).status, 204);
  EXPECT_FALSE(std::filesystem::exists(tmpOf(url)));
  EXPECT_EQ(client_->Head(url).status, 404);
  EXPECT_EQ(client_->Patch(url, 40, "y").status, 404);
  EXPECT_EQ(client_->Do("DELETE", url).status, 404);
  EXPECT_FALSE(std::filesystem::exists(at("files/t.bin")));
}

TEST_F(TusIT, OnlyTheAdministrator) {
  const std::string url = client_->MustCreate(10, "auth.bin");
  struct Case {
    const char* method;
    std::string target;
  } cases[] = {{"OPTIONS", "/tus/"}, {"POST", "/tus/"}, {"HEAD", url}, {"PATCH", url}, {"DELETE", url}};
  for (const Case& c : cases) {
    auto r = testsupport::Request(server_.port(), c.method, c.target,
                                  {{"Tus-Resumable", "1.0.0"}, {"Upload-Length", "1"}}, "", 10000);
    EXPECT_EQ(r.status, 401) << c.method;
  }
  EXPECT_EQ(client_->Offset(url), 0);
}

class TusExpiryIT : public TusIT {
 protected:
  std::vector<std::pair<std::string, std::string>> env() override {
    return {{"FERRYDOCK_TEST_TUS_EXPIRY_MS", "1500"}};
  }
};

TEST_F(TusExpiryIT, UnfinishedUploadsExpireWithoutAPatchAndAreSwept) {
  const std::string idle = client_->MustCreate(100, "idle.bin");
  const std::string busy = client_->MustCreate(100, "busy.bin");
  ASSERT_EQ(client_->Patch(idle, 0, std::string(10, 'a')).status, 204);
  // Each PATCH pushes the expiry on: this one keeps going past the time
  // the idle one has.
  for (int i = 1; i <= 6; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto r = client_->Patch(busy, (i - 1) * 10, std::string(10, 'b'));
    ASSERT_EQ(r.status, 204) << i << " " << r.body;
    EXPECT_FALSE(r.Header("Upload-Expires").empty());
  }
  const int idleHead = client_->Head(idle).status;
  EXPECT_TRUE(idleHead == 404 || idleHead == 410) << idleHead;
  EXPECT_EQ(client_->Patch(idle, 10, "x").status == 204, false);
  // The sweep removes its file too.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !std::filesystem::exists(tmpOf(idle));
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(client_->Head(idle).status, 404);
  EXPECT_EQ(client_->Offset(busy), 60);
}

}  // namespace
