// A shared folder as one zip: what it holds (read by Python's zipfile, an
// independent reader), that a link outside is left out, how it counts
// toward the link's downloads, and its paths' confinement.
#include <cstdio>

#include "tests/integration/shares/share_fixture.h"
#include "tests/support/temp_dir.h"

namespace sharetest {
namespace {

// "name size" per member, in the archive's order, by Python's zipfile after
// its CRC check of every member; "bad ..." when the check fails.
std::string readZip(const std::string& bytes) {
  testsupport::TempDir dir("ferrydock-sharezip");
  const std::string file = dir / "a.zip";
  testsupport::WriteFile(file, bytes);
  const std::string cmd = "python3 -c 'import sys, zipfile\n"
                          "z = zipfile.ZipFile(sys.argv[1])\n"
                          "bad = z.testzip()\n"
                          "print(\"bad\", bad) if bad else None\n"
                          "[print(i.filename, i.file_size) for i in z.infolist()]' " + file + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(ShareIT, AFolderLinkZipsWhatIsInsideItAndNothingOutside) {
  Put("album/one.txt", "1");
  Put("album/sub/two.txt", "22");
  Put("private/secret.txt", "secret");
  std::filesystem::create_symlink("../private", Files() / "album" / "out");
  std::filesystem::create_symlink("../../private/secret.txt", Files() / "album" / "sub" / "s.txt");
  const std::string id = Create({{"path", "/album"}, {"kind", "download"}});
  Response all = Get("/v1/s/" + id + "/zip?dp=");
  ASSERT_EQ(all.status, 200) << all.body;
  EXPECT_EQ(all.Header("Content-Type"), "application/zip");
  EXPECT_NE(all.Header("Content-Disposition").find("album.zip"), std::string::npos);
  EXPECT_EQ(readZip(all.body), "one.txt 1\nsub/ 0\nsub/two.txt 2\n");
  EXPECT_EQ(all.body.find("secret"), std::string::npos);

  Response sub = Get("/v1/s/" + id + "/zip?dp=sub");
  ASSERT_EQ(sub.status, 200);
  EXPECT_EQ(readZip(sub.body), "two.txt 2\n");
  EXPECT_NE(sub.Header("Content-Disposition").find("sub.zip"), std::string::npos);
  for (const char* dp : {"..", "sub/../..", "..%2fprivate"}) EXPECT_EQ(Get("/v1/s/" + id + "/zip?dp=" + dp).status, 400) << dp;
  EXPECT_EQ(Get("/v1/s/" + id + "/zip?dp=out").status, 403);
  EXPECT_EQ(Get("/v1/s/" + id + "/zip?dp=nothing").status, 404);
  Put("only.txt", "x");
  EXPECT_EQ(Get("/v1/s/" + Create({{"path", "/only.txt"}, {"kind", "download"}}) + "/zip?dp=").status, 400);
  // An upload link shows nothing, as a zip neither.
  EXPECT_EQ(Get("/v1/s/" + Create({{"path", "/album"}, {"kind", "upload"}}) + "/zip?dp=").status, 403);
}

TEST_F(ShareIT, AZipCountsOneDownloadAndResumesWithoutAnother) {
  Put("box/a.bin", std::string(20000, 'a'));
  Put("box/b.bin", std::string(30000, 'b'));
  const std::string id = Create({{"path", "/box"}, {"kind", "download"}, {"maxDownloads", 1}});
  const std::string zip = "/v1/s/" + id + "/zip?dp=";
  Response whole = Get(zip);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(Listed(id).at("downloads"), 1);
  const std::string marker = CookiePair(whole.Header("Set-Cookie"));
  Response rest = Get(zip, marker, {{"Range", "bytes=25000-"}});
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, whole.body.substr(25000));
  EXPECT_EQ(Listed(id).at("downloads"), 1) << "the resumed part counted again";
  EXPECT_EQ(Get(zip).status, 410);
  EXPECT_EQ(Get(zip, "", {{"Range", "bytes=25000-"}}).status, 410) << "ranges of no counted download";
  // A marker of the folder's zip is no marker of one of its files.
  EXPECT_EQ(Get("/v1/s/" + id + "/files?fp=a.bin", marker, {{"Range", "bytes=0-9"}}).status, 410);
}

}  // namespace
}  // namespace sharetest
