// rclone (Debian's) as a WebDAV client of the real binary, vendor "other",
// Basic with the account password: a tree of 1,000 files from 0 bytes to
// 20 MiB, with non-ASCII names in nested folders, synced up and back is
// identical, and a second sync finds nothing to transfer.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/webdav/dav_server.h"
#include "tests/support/files.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using davtest::Quoted;

// 1,000 files: most small, every tenth up to 1 MiB, every hundredth up to
// 20 MiB (the largest exactly 20 MiB), some empty.
void makeTree(const std::string& root) {
  const std::vector<std::string> tops = {"\xC3\x9Cnic\xC3\xB6" "de", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                         "emoji \xF0\x9F\x98\x80", "spaces & (parens) #1", "plain"};
  for (unsigned i = 0; i < 1000; ++i) {
    size_t size;
    if (i == 0) size = 20u << 20;
    else if (i % 100 == 0) size = (i * 7919u) % (20u << 20);
    else if (i % 10 == 0) size = (i * 104729u) % (1u << 20);
    else if (i % 13 == 0) size = 0;
    else size = (i * 31u) % 9000;
    std::string dir = root + "/" + tops[i % tops.size()] + "/sub " + std::to_string(i % 7);
    if (i % 2 == 1) dir += "/tief \xC3\x9F" + std::to_string(i % 3);
    testsupport::WriteFile(dir + "/file " + std::to_string(i) + " \xC3\xB6\xE2\x82\xAC.bin",
                           testsupport::RandomBytes(size, i + 1));
  }
}

TEST(Rclone, SyncUpAndBackIsIdenticalAndASecondSyncTransfersNothing) {
  ASSERT_EQ(davtest::Shell("command -v rclone").status, 0) << "rclone is missing: scripts/install-deps.sh test";
  davtest::DavServer s;
  ASSERT_TRUE(s.Start()) << s.srv.LastError();
  testsupport::TempDir work;
  const std::string tree = work.Path() + "/tree", back = work.Path() + "/back";
  makeTree(tree);

  davtest::Run obscured = davtest::Shell(std::string("rclone obscure ") + davtest::kPassword);
  ASSERT_EQ(obscured.status, 0) << obscured.out;
  while (!obscured.out.empty() && obscured.out.back() == '\n') obscured.out.pop_back();
  const std::string rc = "RCLONE_CONFIG_FD_TYPE=webdav RCLONE_CONFIG_FD_VENDOR=other RCLONE_CONFIG_FD_URL=" +
                         Quoted(s.URL()) + " RCLONE_CONFIG_FD_USER=" + davtest::kAdmin +
                         " RCLONE_CONFIG_FD_PASS=" + Quoted(obscured.out) + " rclone --config /dev/null ";

  davtest::Run up = davtest::Shell(rc + "sync " + Quoted(tree) + " fd:tree --transfers 8 --retries 1");
  ASSERT_EQ(up.status, 0) << up.out;
  davtest::Run down = davtest::Shell(rc + "sync fd:tree " + Quoted(back) + " --transfers 8 --retries 1");
  ASSERT_EQ(down.status, 0) << down.out;
  davtest::Run check = davtest::Shell(rc + "check " + Quoted(tree) + " " + Quoted(back));
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_NE(check.out.find("1000 matching files"), std::string::npos) << check.out;
  // What the server holds, byte for byte, and no temporary file left.
  davtest::Run diff = davtest::Shell("diff -r " + Quoted(tree) + " " + Quoted(s.srv.Root() + "/files/tree"));
  EXPECT_EQ(diff.status, 0) << diff.out;

  davtest::Run again = davtest::Shell(rc + "sync " + Quoted(tree) + " fd:tree -v --retries 1");
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_EQ(again.out.find("Copied"), std::string::npos) << again.out;
  EXPECT_EQ(again.out.find("Deleted"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("Checks:"), std::string::npos) << again.out;
}

}  // namespace
