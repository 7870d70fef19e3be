// The litmus WebDAV suite (Debian's litmus) against the real binary,
// through Basic authentication: every test of basic, copymove, props,
// locks and http passes, and none warns.
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "tests/integration/webdav/dav_server.h"
#include "tests/support/temp_dir.h"

namespace {

using davtest::Quoted;

TEST(Litmus, EverySuitePassesWithoutAWarning) {
  ASSERT_EQ(davtest::Shell("command -v litmus").status, 0) << "litmus is missing: scripts/install-deps.sh test";
  davtest::DavServer s;
  ASSERT_TRUE(s.Start()) << s.srv.LastError();
  testsupport::TempDir work;  // litmus writes its logs into the folder it runs in
  davtest::Run r = davtest::Shell("cd " + Quoted(work.Path()) + " && TESTS='basic copymove props locks http' litmus " +
                                  Quoted(s.URL()) + " " + davtest::kAdmin + " " + davtest::kPassword);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::regex summary(R"(<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed)");
  int suites = 0;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), summary), end; it != end; ++it) {
    ++suites;
    EXPECT_EQ((*it)[2], (*it)[3]) << "suite " << (*it)[1] << ":\n" << r.out;
    EXPECT_EQ((*it)[4], "0") << "suite " << (*it)[1];
  }
  EXPECT_EQ(suites, 5) << r.out;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
}

}  // namespace
