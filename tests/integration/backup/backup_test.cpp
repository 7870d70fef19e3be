// GET /v1/admin/backup on the real binary while another client writes:
// every copy is one state of the writer's sequence (never half of a
// commit), every other bucket equals the live database, and a server
// started on the copy signs the administrator in and lists the uploads it
// holds.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "tests/support/error_assert.h"
#include "tests/support/kvdb_helpers.h"
#include "tests/support/pagefile/expect.h"
#include "tests/support/pagefile/reader.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::Headers;
using testsupport::Model;
using testsupport::ServerOptions;
using testsupport::TestServer;

const std::string kPwd = "backup-check-pwd";
const std::string kUploads = "uploads/admin";

ServerOptions opts() {
  ServerOptions o;
  o.env = {{"TOKENSECRET", "backup-check-secret"}, {"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}};
  return o;
}

Headers login(TestServer& s) {
  auto r = s.Request("POST", "/v1/users/login", {}, "{\"user\":\"admin\",\"pwd\":\"" + kPwd + "\"}");
  EXPECT_EQ(r.status, 200) << r.body;
  std::string c = r.Header("Set-Cookie");
  return {{"Cookie", c.substr(0, c.find(';'))}};
}

std::string pathOf(int i) { return "incoming/upload-with-a-longer-name-" + std::to_string(i) + ".bin"; }

// The upload paths a namespace's records name.
std::set<std::string> paths(const std::map<std::string, std::string>& records) {
  std::set<std::string> out;
  for (auto& [k, v] : records) out.insert(std::string(boost::json::parse(v).at("realFilePath").as_string()));
  return out;
}

// The writer's sequence: step 2i creates upload i, step 2i+1 deletes upload
// i-3 (once there is one), so commits both add pages and free them. The
// uploads present after the first `steps` steps, past the seeded ones.
std::set<std::string> stateAfter(int seeded, int steps) {
  std::set<std::string> s;
  for (int i = 0; i < seeded; i++) s.insert(pathOf(i));
  for (int step = 0; step < steps; step++) {
    int i = seeded + step / 2;
    if (step % 2 == 0) s.insert(pathOf(i));
    else if (i - 3 >= seeded) s.erase(pathOf(i - 3));
  }
  return s;
}

Model dumpFile(const std::string& path) {
  Model m;
  auto db = testsupport::MustOpen(path);
  if (!db) return m;
  EXPECT_OK(testsupport::Dump(*db, &m));
  kvdb::CheckReport report = testsupport::CheckDB(*db);
  EXPECT_TRUE(report.ok()) << path << ":\n" << testsupport::Join(report.problems);
  EXPECT_OK(db->Close());
  return m;
}

TEST(Backup, CopiesTakenDuringWritesRestoreToOneStateEach) {
  TestServer s;
  ASSERT_TRUE(s.Start(opts())) << s.LastError();
  Headers auth = login(s);

  // Enough records that the user's namespace spans branch and leaf pages.
  constexpr int kSeeded = 150;
  for (int i = 0; i < kSeeded; i++) {
    auto r = s.Request("POST", "/v1/fs/files", auth, "{\"path\":\"" + pathOf(i) + "\",\"fileSize\":1000}");
    ASSERT_EQ(r.status, 200) << r.body;
  }

  // Without a session there is no backup.
  EXPECT_EQ(s.Request("GET", "/v1/admin/backup").status, 401);

  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::string writerError;  // read once the writer has ended
  std::atomic<bool> writerFailed{false};
  std::thread writer([&] {
    for (int step = 0; step < 4000 && !stop.load(); step++) {
      int i = kSeeded + step / 2;
      testsupport::Response r;
      if (step % 2 == 0) {
        r = s.Request("POST", "/v1/fs/files", auth, "{\"path\":\"" + pathOf(i) + "\",\"fileSize\":1000}");
      } else if (i - 3 >= kSeeded) {
        r = s.Request("DELETE", "/v1/fs/uploadings?fp=" + pathOf(i - 3), auth);
      } else {
        steps.store(step + 1);
        continue;
      }
      if (r.status != 200) {
        writerError = "step " + std::to_string(step) + ": " + std::to_string(r.status) + " " + r.body + r.error;
        writerFailed.store(true);
        return;
      }
      steps.store(step + 1);
    }
  });

  // Ends the writer on every way out of the test, a failed assertion too.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } joiner{stop, writer};

  std::vector<std::string> copies;
  testsupport::TempDir dir("ferrydock-backup");
  while (steps.load() < 60 && !writerFailed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int n = 0; n < 6; n++) {
    auto r = s.Request("GET", "/v1/admin/backup", auth, "", 30000);
    ASSERT_EQ(r.status, 200) << r.body << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_NE(r.Header("Content-Disposition").find("attachment; filename=\"ferrydock-"), std::string::npos);
    std::string path = dir / ("copy" + std::to_string(n) + ".db");
    testsupport::WriteAll(path, std::vector<uint8_t>(r.body.begin(), r.body.end()));
    copies.push_back(path);
    // A few more steps before the next copy, so that it holds a later state
    // (a step's commit may show before the writer counts it).
    const int after = steps.load() + 3;
    for (int waited = 0; steps.load() < after && !writerFailed.load() && waited < 10000; waited += 5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  stop.store(true);
  writer.join();
  ASSERT_EQ(writerError, "");
  const int done = steps.load();
  ASSERT_TRUE(s.Stop().has_value());

  // The live file once the writes are over.
  Model live = dumpFile(s.Root() + "/ferrydock.db");
  ASSERT_TRUE(live.count(kUploads));
  EXPECT_EQ(paths(live.at(kUploads)), stateAfter(kSeeded, done));
  EXPECT_TRUE(live.at("locks").empty());

  std::set<int> statesSeen;
  for (const std::string& path : copies) {
    SCOPED_TRACE(path);
    Model copy = dumpFile(path);
    // The independent reader of the format finds nothing amiss either.
    testsupport::pagefile::ExpectClean(testsupport::pagefile::ReadPath(path), {}, "copy: ");
    ASSERT_TRUE(copy.count(kUploads));
    // One state of the sequence: some number of whole steps.
    std::set<std::string> got = paths(copy.at(kUploads));
    int match = -1;
    for (int k = 0; k <= done && match < 0; k++) {
      if (stateAfter(kSeeded, k) == got) match = k;
    }
    EXPECT_GE(match, 0) << "no state of the writer's sequence has these " << got.size() << " uploads";
    statesSeen.insert(match);
    // A write in progress holds its lock: at most the writer's one.
    EXPECT_LE(copy.at("locks").size(), 1u);
    // Every other bucket as it is in the live file.
    for (auto& [name, entries] : live) {
      if (name == kUploads || name == "locks") continue;
      ASSERT_TRUE(copy.count(name)) << name;
      EXPECT_EQ(copy.at(name), entries) << name;
    }
    for (auto& [name, entries] : copy) EXPECT_TRUE(live.count(name)) << "bucket " << name << " only in the copy";
  }
  EXPECT_GT(statesSeen.size(), 1u) << "the copies were not taken while the writer ran";

  // Restore: the last copy as the database of a new storage root, with the
  // files copied beside it (the partial uploads' too, as the README says);
  // the start-up sweep keeps each record whose partial file is there.
  TestServer restored;
  std::filesystem::copy_file(copies.back(), restored.Root() + "/ferrydock.db");
  for (const char* sub : {"files", "uploadings"}) {
    std::filesystem::copy(s.Root() + "/" + sub, restored.Root() + "/" + sub, std::filesystem::copy_options::recursive);
  }
  const std::set<std::string> last = paths(dumpFile(copies.back()).at(kUploads));
  const std::set<std::string> kept = paths(live.at(kUploads));
  std::set<std::string> want;
  for (const std::string& p : last) {
    if (kept.count(p)) want.insert(p);
  }
  ASSERT_TRUE(restored.Start(opts())) << restored.LastError();
  Headers auth2 = login(restored);
  auto list = restored.Request("GET", "/v1/fs/uploadings", auth2);
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> listed;
  const boost::json::value listing = boost::json::parse(list.body);
  for (auto& info : listing.at("uploadInfos").as_array()) {
    listed.insert(std::string(info.at("realFilePath").as_string()));
  }
  EXPECT_EQ(listed, want);
  EXPECT_FALSE(listed.empty());
  auto again = restored.Request("GET", "/v1/admin/backup", auth2);
  EXPECT_EQ(again.status, 200);
}

}  // namespace
