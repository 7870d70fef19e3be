// SIGKILL in the middle of tus uploads: after each restart the client
// resumes at the offset HEAD reports, and the finished file's SHA-256, as
// read from the disk and as the server stored it, is the source's. The
// start-up sweep clears what the kills left beside the uploads.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/integration/tus/tus_session.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"

namespace {

using testsupport::RandomBytes;
using testsupport::Sha256Hex;
using tustest::TusClient;
using tustest::TusServer;

TEST(TusKillIT, KilledMidPatchResumesAndTheDigestsMatchEndToEnd) {
  TusServer server;
  ASSERT_EQ(server.Start(), "");
  const size_t kSize = 64 << 20, kChunk = 8 << 20;
  const std::string data = RandomBytes(kSize, 77);
  std::string url;
  {
    TusClient c(server);
    url = c.MustCreate(static_cast<int64_t>(kSize), "killed.bin", "/k");
  }
  // Two kills, each while a PATCH is streaming its body: the body is
  // sent slowly from a thread, and the kill comes once the server has
  // written more than a record's stretch (16 MiB) past where it began.
  int64_t last = 0;
  for (int kill = 0; kill < 2; ++kill) {
    std::atomic<bool> stop{false};
    const int64_t from = last;
    std::thread sender([&] {
      testsupport::Connection conn(server.port());
      testsupport::Headers h = server.Session();
      h.emplace_back("Tus-Resumable", "1.0.0");
      h.emplace_back("Upload-Offset", std::to_string(from));
      h.emplace_back("Content-Type", "application/offset+octet-stream");
      h.emplace_back("Content-Length", std::to_string(kSize - from));
      if (!conn.SendRaw(testsupport::FormatRequest("PATCH", url, h, ""))) return;
      for (size_t off = from; off < kSize && !stop; off += 256 << 10) {
        if (!conn.SendRaw(std::string_view(data).substr(off, 256 << 10))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    // Wait until the server wrote more than a record's stretch.
    int64_t seen = from;
    for (int i = 0; i < 400 && seen < from + (20 << 20); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The temporary file's growth: the record moves only every stretch.
      std::error_code ec;
      auto sz = std::filesystem::file_size(server.root() + "/uploadings/tus/" + url.substr(5), ec);
      if (!ec) seen = static_cast<int64_t>(sz);
    }
    ASSERT_EQ(server.KillAndRestart(), "");
    stop = true;
    sender.join();
    TusClient after(server);
    const int64_t offset = after.Offset(url);
    ASSERT_GE(offset, from + (16 << 20)) << "kill " << kill;
    ASSERT_LE(offset, static_cast<int64_t>(kSize));
    // What the record counts is on disk as sent.
    const std::string tmp = testsupport::ReadFile(server.root() + "/uploadings/tus/" + url.substr(5));
    ASSERT_GE(tmp.size(), static_cast<size_t>(offset));
    EXPECT_EQ(Sha256Hex(tmp.substr(0, offset)), Sha256Hex(data.substr(0, offset))) << "kill " << kill;
    last = offset;
  }

  TusClient c(server);
  auto r = c.PatchAll(url, data, kChunk, static_cast<size_t>(last));
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(Sha256Hex(testsupport::ReadFile(server.root() + "/files/k/killed.bin")), Sha256Hex(data));
  auto sum = c.Do("GET", "/v1/fs/checksums?fp=%2Fk%2Fkilled.bin", {}, "", false);
  ASSERT_EQ(sum.status, 200) << sum.body;
  EXPECT_EQ(boost::json::parse(sum.body).as_object().at("sha256").as_string(), Sha256Hex(data));
}

TEST(TusKillIT, StartUpSweepRemovesOrphansAndRecordsWithoutFiles) {
  TusServer server;
  ASSERT_EQ(server.Start(), "");
  std::string kept, lost;
  {
    TusClient c(server);
    kept = c.MustCreate(1000, "kept.bin");
    lost = c.MustCreate(1000, "lost.bin");
    ASSERT_EQ(c.Patch(kept, 0, std::string(300, 'k')).status, 204);
  }
  const std::string dir = server.root() + "/uploadings/tus/";
  // A temporary file no record names, as a creation killed before its
  // record leaves; and a record whose file went, as a finish killed
  // before its record was dropped leaves.
  testsupport::WriteFile(dir + "00112233445566778899aabbccddeeff", "orphan");
  testsupport::WriteFile(dir + "notes.txt", "not ours");
  std::filesystem::remove(dir + lost.substr(5));
  ASSERT_EQ(server.KillAndRestart(), "");
  EXPECT_FALSE(std::filesystem::exists(dir + "00112233445566778899aabbccddeeff"));
  EXPECT_TRUE(std::filesystem::exists(dir + "notes.txt"));
  TusClient c(server);
  EXPECT_EQ(c.Head(lost).status, 404);
  EXPECT_EQ(c.Offset(kept), 300);
  ASSERT_EQ(c.Patch(kept, 300, std::string(700, 'k')).status, 204);
  EXPECT_EQ(testsupport::ReadFile(server.root() + "/files/kept.bin"), std::string(1000, 'k'));
}

}  // namespace
