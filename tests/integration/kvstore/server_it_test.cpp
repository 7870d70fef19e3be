// The store inside the real server: one server per storage root (the file
// lock), a missing root stops start-up, and locks left behind by a killed
// server are cleared at the next start.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "src/kvstore/filedbpvd/provider.h"
#include "tests/support/error_assert.h"
#include "tests/support/test_server.h"

using testsupport::ServerOptions;
using testsupport::TestServer;

namespace {

ServerOptions withAdmin() {
  ServerOptions o;
  o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "it-kv-password"}, {"TOKENSECRET", "it-kv-secret"}};
  return o;
}

// A second server pointed at `root` through a configuration file.
ServerOptions onRoot(const TestServer& beside, const std::string& root) {
  ServerOptions o = withAdmin();
  std::string cfg = beside.TmpDir() + "/other-root.json";
  testsupport::WriteFile(cfg, "{\"fs\": {\"root\": \"" + root + "\"}}");
  o.args = {"-c", cfg};
  o.wait_ready = false;
  return o;
}

}  // namespace

TEST(ServerStore, SecondServerOnTheSameRootTimesOut) {
  TestServer first;
  ASSERT_TRUE(first.Start(withAdmin())) << first.LastError() << first.Stderr();
  TestServer second;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(second.Start(onRoot(first, first.Root()))) << second.LastError();
  auto status = second.WaitExit(10000);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(status.has_value()) << "the second server kept running";
  EXPECT_EQ(*status, 2);
  EXPECT_NE(second.Stderr().find("timeout"), std::string::npos) << second.Stderr();
  EXPECT_GE(ms, 900);
  EXPECT_LT(ms, 5000);
  // The first one still serves.
  EXPECT_TRUE(first.Running());
}

TEST(ServerStore, MissingRootStopsStartUp) {
  TestServer beside;
  ASSERT_TRUE(beside.Start(withAdmin())) << beside.LastError();
  TestServer s;
  std::string missing = beside.TmpDir() + "/no/such/root";
  ASSERT_TRUE(s.Start(onRoot(beside, missing))) << s.LastError();
  auto status = s.WaitExit(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 2);
  EXPECT_NE(s.Stderr().find(missing + "/ferrydock.db"), std::string::npos) << s.Stderr();
  EXPECT_NE(s.Stderr().find("No such file or directory"), std::string::npos) << s.Stderr();
}

TEST(ServerStore, LocksLeftBehindAreClearedAtStart) {
  TestServer s;
  ASSERT_TRUE(s.Start(withAdmin())) << s.LastError() << s.Stderr();
  s.Kill();
  {
    // As if the killed server had been inside a locked upload section.
    auto [kv, err] = filedbpvd::New(s.Root(), 1024);
    ASSERT_OK(err);
    ASSERT_FALSE(kv->TryLock("admin/uploadings/abc"));
    struct stat st;
    ASSERT_EQ(stat((s.Root() + "/ferrydock.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_TRUE(s.Restart()) << s.LastError() << s.Stderr();
  s.Kill();
  auto [kv, err] = filedbpvd::New(s.Root(), 1024);
  ASSERT_OK(err);
  auto [locks, lerr] = kv->ListStringsIn("locks");
  EXPECT_FALSE(lerr);
  EXPECT_TRUE(locks.empty());
  // The account the server made is still there.
  EXPECT_TRUE(kv->GetStringIn("users", "admin").second);
}
