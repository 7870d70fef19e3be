// Upload endpoints against the real server: the states of an upload and
// its record, refused requests and paths, sizes at the edges, listing and
// cancelling. (Large and concurrent chunks, and crashes:
// uploads_load_it_test.cpp.)
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_client.h"

namespace json = boost::json;

namespace {

namespace stdfs = std::filesystem;
using Client = testsupport::UploadClient;
using Server = testsupport::UploadServer;
using testsupport::ErrorOf;
using testsupport::JsonOf;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::Response;
using testsupport::Sha256Hex;
using testsupport::UploadStatusBody;
using testsupport::UploadsIT;
using testsupport::UploadTmpName;
using testsupport::WriteFile;

TEST_F(UploadsIT, StateTableFromCreatedToComplete) {
  Client& c = *client_;
  const std::string path = "docs/a.txt";
  const std::string data = "0123456789";

  auto r = c.Create(path, 10);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(sizeOf(UploadTmpName(path)), 0) << "empty temporary file";
  EXPECT_TRUE(stdfs::is_directory(at("files/docs"))) << "target folder made at creation";

  // Created.
  r = c.Status(path);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, UploadStatusBody(path, 10, 0));

  // Receiving.
  r = c.Chunk(path, data.substr(0, 4), 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, UploadStatusBody(path, 10, 4));
  r = c.List();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"uploadInfos":[{"realFilePath":"docs/a.txt","size":10,"uploaded":4}]})");

  // Refusals leave the record and the temporary file as they were.
  struct Bad {
    std::string content;  // base64 text
    int64_t offset;
    std::string want;     // message, or its prefix when it ends in "*"
  };
  const Bad bad[] = {
      {base64::StdEncode("0123"), 0, "offset != uploaded"},
      {base64::StdEncode("0123"), 8, "offset != uploaded"},
      {base64::StdEncode("4567890"), 4, "uploaded is greater than file size"},
      {"NDU2!!==", 4, "illegal base64 data at input byte *"},
      {"NDU", 4, "illegal base64 data at input byte *"},
  };
  for (const auto& b : bad) {
    r = c.ChunkRaw(path, b.content, b.offset);
    EXPECT_EQ(r.status, 500) << b.content;
    if (b.want.back() == '*') {
      EXPECT_EQ(ErrorOf(r).rfind(b.want.substr(0, b.want.size() - 1), 0), 0u) << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), b.want);
    }
    EXPECT_EQ(c.Status(path).body, UploadStatusBody(path, 10, 4)) << b.content;
    EXPECT_EQ(sizeOf(UploadTmpName(path)), 4) << b.content;
  }
  // Line breaks inside the base64 text are skipped.
  r = c.ChunkRaw(path, "NDU2\r\nNzg5", 4);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, UploadStatusBody(path, 10, 10));

  // Complete: in place, byte-exact, no record, no temporary file.
  EXPECT_EQ(ReadFile(at("files/docs/a.txt")), data);
  EXPECT_FALSE(stdfs::exists(at(UploadTmpName(path))));
  r = c.Status(path);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(ErrorOf(r), "upload info not found");
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[]})");
  r = c.Chunk(path, "x", 10);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "upload info not found");
}

TEST_F(UploadsIT, SecondCreateIs304WithoutBody) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("twice.bin", 5).status, 200);
  ASSERT_EQ(c.Chunk("twice.bin", "ab", 0).status, 200);
  auto r = c.Create("twice.bin", 99);
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(c.Status("twice.bin").body, UploadStatusBody("twice.bin", 5, 2)) << "record unchanged";
  EXPECT_TRUE(server_->WaitForStdout("Error #01: open ")) << "the error is still logged";
}

// The record without its temporary file (removed by hand): Create refuses,
// and the temporary file it made stays until the upload is cancelled.
TEST_F(UploadsIT, RecordWhoseTemporaryFileWasRemoved) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("lost.bin", 4).status, 200);
  ASSERT_EQ(c.Chunk("lost.bin", "ab", 0).status, 200);
  ASSERT_TRUE(stdfs::remove(at(UploadTmpName("lost.bin"))));
  auto r = c.Create("lost.bin", 4);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "create upload info which already exists");
  EXPECT_EQ(sizeOf(UploadTmpName("lost.bin")), 0) << "a new empty temporary file remains";
  EXPECT_EQ(c.Status("lost.bin").body, UploadStatusBody("lost.bin", 4, 2));
  ASSERT_EQ(c.Del("lost.bin").status, 200);
  ASSERT_EQ(c.Create("lost.bin", 4).status, 200);
  auto done = c.Chunk("lost.bin", "abcd", 0);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(ReadFile(at("files/lost.bin")), "abcd");
}

TEST_F(UploadsIT, BodiesThatDoNotDecode) {
  Client& c = *client_;
  for (const char* target : {"/v1/fs/files", "/v1/fs/files/chunks"}) {
    const char* method = std::string(target) == "/v1/fs/files" ? "POST" : "PATCH";
    auto r = c.Do(method, target, "");
    EXPECT_EQ(r.status, 500) << target;
    EXPECT_EQ(ErrorOf(r), "EOF") << target;
    for (const char* body : {"null", "{", R"({"path":3})", R"({"fileSize":"x","offset":"y"})"}) {
      r = c.Do(method, target, body);
      EXPECT_EQ(r.status, 500) << target << " " << body;
      EXPECT_FALSE(ErrorOf(r).empty()) << body;
    }
  }
  EXPECT_FALSE(stdfs::exists(at(UploadTmpName(""))));
}

// Requests in the shapes faulty clients send, against one upload that has
// 2 of its 6 bytes: each gets its status and message, the endpoints check
// in their order (body, record, offset, base64, size), and no refusal
// changes the upload or leaves a temporary file behind. A message ending
// in "*" is matched as a prefix.
TEST_F(UploadsIT, FaultyRequestShapes) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("t.bin", 6).status, 200);
  ASSERT_EQ(c.Chunk("t.bin", "AB", 0).status, 200);
  const std::string unchanged = UploadStatusBody("t.bin", 6, 2);
  const std::string eof = "EOF", partial = "unexpected EOF";
  const std::string offset = "offset != uploaded", tooBig = "uploaded is greater than file size";
  auto chunk = [](const std::string& content, const std::string& off) {
    return R"({"path":"t.bin","content":")" + content + R"(","offset":)" + off + "}";
  };
  struct Case {
    std::string method, target, body;
    int status;
    std::string want;  // the error message; for 200 the whole body
  };
  const std::string files = "/v1/fs/files", chunks = "/v1/fs/files/chunks";
  const Case cases[] = {
      // Bodies that are no request record.
      {"POST", files, "", 500, eof},
      {"POST", files, " \r\n\t", 500, eof},
      {"PATCH", chunks, "", 500, eof},
      {"POST", files, "null", 500, "json: cannot unmarshal null into an object"},
      {"PATCH", chunks, "null", 500, "json: cannot unmarshal null into an object"},
      {"POST", files, "[]", 500, "json: cannot unmarshal array into an object"},
      {"POST", files, R"("t.bin")", 500, "json: cannot unmarshal string into an object"},
      {"PATCH", chunks, "6", 500, "json: cannot unmarshal number into an object"},
      {"POST", files, "{", 500, partial},
      {"PATCH", chunks, R"({"path":"t.bin","content":"QUI=",)", 500, partial},
      {"POST", files, R"({"path":"t.bin" "fileSize":6})", 500,
       R"(invalid character '"' after object key:value pair)"},
      {"POST", files, R"({path:"n"})", 500, "invalid character 'p' looking for beginning of object key string"},
      {"POST", files, R"({"path":"n\x"})", 500, "invalid character 'x' in string escape code"},
      {"POST", files, R"({"path":"n","fileSize":01})", 500, "invalid character '1' after object key:value pair"},
      // Members of the wrong type; a later bad member spoils a good one.
      {"POST", files, R"({"path":7,"fileSize":6})", 500,
       "json: cannot unmarshal number into field path of type string"},
      {"POST", files, R"({"path":["n"]})", 500, "json: cannot unmarshal array into field path of type string"},
      {"POST", files, R"({"path":"n","fileSize":"6"})", 500,
       "json: cannot unmarshal string into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","FILESIZE":true})", 500,
       "json: cannot unmarshal bool into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":6.5})", 500,
       "json: cannot unmarshal number 6.5 into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":6e0})", 500, "json: cannot unmarshal number *"},
      {"POST", files, R"({"path":"n","fileSize":9223372036854775808})", 500,
       "json: cannot unmarshal number 9223372036854775808 into field fileSize of type int64"},
      {"POST", files, R"({"path":"n","fileSize":-9223372036854775809})", 500, "json: cannot unmarshal number *"},
      {"PATCH", chunks, R"({"path":"t.bin","content":5,"offset":2})", 500,
       "json: cannot unmarshal number into field content of type string"},
      {"PATCH", chunks, R"({"path":"t.bin","content":["QUI="],"offset":2})", 500,
       "json: cannot unmarshal array into field content of type string"},
      {"PATCH", chunks, chunk("QUI=", R"("2")"), 500, "json: cannot unmarshal string into field offset of type int64"},
      {"PATCH", chunks, chunk("QUI=", "2.5"), 500, "json: cannot unmarshal number 2.5 into field offset of type int64"},
      {"PATCH", chunks, chunk("QUI=", "18446744073709551616"), 500, "json: cannot unmarshal number *"},
      // The order of the chunk's checks: record, offset, base64, size.
      {"PATCH", chunks, R"({"path":"none","content":"!!","offset":-1})", 500, "upload info not found"},
      {"PATCH", chunks, R"({"content":"QUI=","offset":2})", 500, "upload info not found"},
      {"PATCH", chunks, R"({"path":"T.BIN","content":"QUI=","offset":2})", 500, "upload info not found"},
      {"PATCH", chunks, chunk("!!", "0"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "-1"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "3"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "9223372036854775807"), 500, offset},
      {"PATCH", chunks, chunk("QUI=", "-9223372036854775808"), 500, offset},
      {"PATCH", chunks, R"({"path":"t.bin","content":"QUI="})", 500, offset},
      {"PATCH", chunks, chunk("QUJDREVGR0hJSks!", "2"), 500, "illegal base64 data at input byte 15"},
      // Base64 that is not the padded standard alphabet.
      {"PATCH", chunks, chunk("QQ", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QUJ", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QQ=", "2"), 500, "illegal base64 data at input byte 3"},
      {"PATCH", chunks, chunk("Q===", "2"), 500, "illegal base64 data at input byte 1"},
      {"PATCH", chunks, chunk("====", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QQ==QQ==", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("QUJD====", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("-_8=", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk(" QUI=", "2"), 500, "illegal base64 data at input byte 0"},
      {"PATCH", chunks, chunk("QUI=\\t", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("QUI=\\u0000", "2"), 500, "illegal base64 data at input byte 4"},
      {"PATCH", chunks, chunk("\\u00e9", "2"), 500, "illegal base64 data at input byte 0"},
      // 2 + 5 bytes would pass the declared 6.
      {"PATCH", chunks, chunk("QUJDREU=", "2"), 500, tooBig},
      // Harmless shapes: no content (missing, null or empty) is no progress.
      {"PATCH", chunks, R"({"path":"t.bin","offset":2})", 200, unchanged},
      {"PATCH", chunks, R"({"path":"t.bin","content":null,"offset":2,"extra":[1]})", 200, unchanged},
      {"PATCH", chunks, chunk("\\r\\n", "2"), 200, unchanged},
      // The status and cancel queries: only a non-empty first "fp" counts.
      {"GET", chunks, "", 400, "invalid file name"},
      {"GET", chunks + "?fp", "", 400, "invalid file name"},
      {"GET", chunks + "?FP=t.bin", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=&fp=t.bin", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=t.bin;x", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=%zz", "", 400, "invalid file name"},
      {"GET", chunks + "?fp=t.bin+", "", 404, "upload info not found"},
      {"GET", chunks + "?x=1&fp=t%2Ebin&fp=other", "", 200, unchanged},
      {"DELETE", "/v1/fs/uploadings?fp=&fp=t.bin", "", 400, "invalid file path"},
      {"DELETE", "/v1/fs/uploadings?fp=t.bin;x", "", 400, "invalid file path"},
      // An upload under way: a second Create is 304, without a body.
      {"POST", files, R"({"path":"t.bin","fileSize":99})", 304, ""},
  };
  const auto tmpFiles = [&] {
    std::set<std::string> names;
    for (const auto& e : stdfs::directory_iterator(at("uploadings"))) names.insert(e.path().filename());
    return names;
  };
  const std::set<std::string> before = tmpFiles();
  for (const auto& k : cases) {
    const std::string what = k.method + " " + k.target + " " + k.body;
    auto r = c.Do(k.method, k.target, k.body);
    EXPECT_EQ(r.status, k.status) << what << ": " << r.body;
    if (k.status == 200 || k.status == 304) {
      EXPECT_EQ(r.body, k.want) << what;
    } else if (!k.want.empty() && k.want.back() == '*') {
      EXPECT_EQ(ErrorOf(r).rfind(k.want.substr(0, k.want.size() - 1), 0), 0u) << what << ": " << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), k.want) << what;
    }
    ASSERT_EQ(c.Status("t.bin").body, unchanged) << what;
    ASSERT_EQ(ReadFile(at(UploadTmpName("t.bin"))), "AB") << what;
  }
  EXPECT_EQ(tmpFiles(), before) << "no refused request made a temporary file";
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[{"realFilePath":"t.bin","size":6,"uploaded":2}]})");
}

// Client paths the disk cannot take: refused where the folder is made at
// Create (the record and the empty temporary file stay, as after any
// failure there) or at the final move (the upload stays complete but not in
// place). "{root}" stands for the storage root.
TEST_F(UploadsIT, PathFaults) {
  using namespace std::string_literals;
  Client& c = *client_;
  WriteFile(at("files/afile"), "x");
  const std::string n300(300, 'n');
  struct Case {
    std::string path;
    std::string createErr;  // "" when Create succeeds
    std::string moveErr;    // the reply to the chunk that completes it
  };
  const Case cases[] = {
      {"afile/x", "mkdir {root}/files/afile: Not a directory",
       "afile/x error: lstat {root}/files/afile/x: Not a directory"},
      {n300 + "/f", "mkdir {root}/files/" + n300 + ": File name too long",
       n300 + "/f error: lstat {root}/files/" + n300 + "/f: File name too long"},
      // A NUL would cut the name short at the system call.
      {"x\0/y"s, "mkdir {root}/files/x\0: Invalid argument"s,
       "x\0/y error: lstat {root}/files/x\0/y: Invalid argument"s},
      {"a\0b"s, "", "a\0b error: lstat {root}/files/a\0b: Invalid argument"s},
      {n300, "", n300 + " error: lstat {root}/files/" + n300 + ": File name too long"},
      // Names of a folder, "files" itself included, or of a file already there.
      {"", "", " error: file already exists"},
      {"a/../..", "", "a/../.. error: file already exists"},
      {"dir/", "", "dir/ error: file already exists"},
      {"afile", "", "afile error: file already exists"},
  };
  auto withRoot = [&](std::string s) {
    const size_t at = s.find("{root}");
    if (at != std::string::npos) s.replace(at, 6, root_);
    return s;
  };
  for (const auto& k : cases) {
    auto r = c.Create(k.path, 1);
    if (k.createErr.empty()) {
      ASSERT_EQ(r.status, 200) << k.path << ": " << r.body;
    } else {
      EXPECT_EQ(r.status, 500) << k.path;
      EXPECT_EQ(ErrorOf(r), withRoot(k.createErr));
    }
    EXPECT_EQ(sizeOf(UploadTmpName(k.path)), 0) << k.path;
    // (the empty path has no status query: "fp" must not be empty)
    if (!k.path.empty()) {
      EXPECT_EQ(c.Status(k.path).body, UploadStatusBody(k.path, 1, 0)) << k.path;
    }
    r = c.Chunk(k.path, "z", 0);
    EXPECT_EQ(r.status, 500) << k.path;
    EXPECT_EQ(ErrorOf(r), withRoot(k.moveErr));
    if (!k.path.empty()) {
      EXPECT_EQ(c.Status(k.path).body, UploadStatusBody(k.path, 1, 1)) << k.path;
    }
    EXPECT_EQ(ReadFile(at(UploadTmpName(k.path))), "z") << k.path;
  }
  EXPECT_EQ(ReadFile(at("files/afile")), "x") << "never replaced";
}

TEST_F(UploadsIT, StuckUploadRetriedWithAnEmptyChunk) {
  Client& c = *client_;
  WriteFile(at("files/taken.txt"), "already here");
  ASSERT_EQ(c.Create("taken.txt", 3).status, 200);
  auto r = c.Chunk("taken.txt", "new", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "taken.txt error: file already exists");
  EXPECT_EQ(ReadFile(at("files/taken.txt")), "already here") << "never replaced";
  EXPECT_EQ(c.Status("taken.txt").body, UploadStatusBody("taken.txt", 3, 3));

  // Still stuck while the target is there.
  r = c.Chunk("taken.txt", "", 3);
  EXPECT_EQ(ErrorOf(r), "taken.txt error: file already exists");
  stdfs::remove(at("files/taken.txt"));
  r = c.Chunk("taken.txt", "", 3);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, UploadStatusBody("taken.txt", 3, 3));
  EXPECT_EQ(ReadFile(at("files/taken.txt")), "new");
  EXPECT_EQ(c.Status("taken.txt").status, 404);
}

TEST_F(UploadsIT, ZeroSizeUpload) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("empty.txt", 0).status, 200);
  EXPECT_EQ(c.Status("empty.txt").body, UploadStatusBody("empty.txt", 0, 0)) << "stays created";
  auto r = c.Chunk("empty.txt", "", 0);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, UploadStatusBody("empty.txt", 0, 0));
  EXPECT_EQ(sizeOf("files/empty.txt"), 0);
  EXPECT_EQ(c.List().body, R"({"uploadInfos":[]})");
}

TEST_F(UploadsIT, NegativeSizeAcceptsNoChunk) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("neg", -1).status, 200);
  auto r = c.Chunk("neg", "", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "uploaded is greater than file size");
  ASSERT_EQ(c.Del("neg").status, 200);
}

TEST_F(UploadsIT, RecordOverTheStoreLimit) {
  Client& c = *client_;
  const std::string longPath(1000, 'p');
  auto r = c.Create(longPath, 1);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "can not set string value longer than 1024");
  EXPECT_EQ(sizeOf(UploadTmpName(longPath)), 0) << "the empty temporary file stays";
  EXPECT_EQ(c.Create(longPath, 1).status, 304);
  ASSERT_EQ(c.Del(longPath).status, 200) << c.Del(longPath).body;
  EXPECT_FALSE(stdfs::exists(at(UploadTmpName(longPath))));
  EXPECT_EQ(c.Create(longPath, 1).status, 500);

  // Just under the limit: {"realFilePath":"…","size":1,"uploaded":0} is 1024 bytes.
  const std::string fits(1024 - std::string(R"({"realFilePath":"","size":1,"uploaded":0})").size(), 'q');
  r = c.Create(fits, 1);
  EXPECT_EQ(r.status, 200) << r.body;
  // The escaped form counts: one "<" takes six bytes.
  const std::string escaped = fits.substr(5) + "<";
  r = c.Create(escaped, 1);
  EXPECT_EQ(r.status, 500) << r.body;

  // 1024 bytes at creation, 1025 once "uploaded" reaches 10: refused now,
  // not at the chunk that could never be recorded.
  // (in folders: a name over 255 bytes is refused by the disk)
  std::string grows(1024 - std::string(R"({"realFilePath":"","size":10,"uploaded":0})").size(), 'g');
  for (size_t i = 99; i + 1 < grows.size(); i += 100) grows[i] = '/';
  r = c.Create(grows, 10);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(ErrorOf(r), "can not set string value longer than 1024");
  EXPECT_EQ(c.Status(grows).status, 404) << "no record";
  const std::string grown = grows.substr(1);
  ASSERT_EQ(c.Create(grown, 10).status, 200);
  r = c.Chunk(grown, "0123456789", 0);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(ReadFile(at("files/" + grown)), "0123456789");
}

TEST_F(UploadsIT, SpellingsAreIndependentUploadsOfOneFile) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("docs/a.txt", 1).status, 200);
  ASSERT_EQ(c.Create("/docs/a.txt", 2).status, 200) << "another temporary path, not 304";
  EXPECT_NE(UploadTmpName("docs/a.txt"), UploadTmpName("/docs/a.txt"));
  EXPECT_TRUE(stdfs::exists(at(UploadTmpName("docs/a.txt"))));
  EXPECT_TRUE(stdfs::exists(at(UploadTmpName("/docs/a.txt"))));
  ASSERT_EQ(c.Chunk("docs/a.txt", "1", 0).status, 200);
  auto r = c.Chunk("/docs/a.txt", "22", 0);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "/docs/a.txt error: file already exists");
  EXPECT_EQ(ReadFile(at("files/docs/a.txt")), "1");
  EXPECT_EQ(c.Status("/docs/a.txt").body, UploadStatusBody("/docs/a.txt", 2, 2));
}

// A file that was downloaded (and so opened by the server), deleted and
// uploaded anew is described and served as the new file.
TEST_F(UploadsIT, ReuploadAfterDownloadAndDelete) {
  Client& c = *client_;
  ASSERT_EQ(c.Create("again.txt", 4).status, 200);
  ASSERT_EQ(c.Chunk("again.txt", "AAAA", 0).status, 200);
  auto r = c.Do("GET", "/v1/fs/files?fp=again.txt");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body, "AAAA");
  ASSERT_EQ(c.Do("DELETE", "/v1/fs/files?fp=again.txt").status, 200);
  r = c.Do("GET", "/v1/fs/metadata?fp=again.txt");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(c.Do("GET", "/v1/fs/files?fp=again.txt").status, 404);

  ASSERT_EQ(c.Create("again.txt", 2).status, 200);
  ASSERT_EQ(c.Chunk("again.txt", "BB", 0).status, 200);
  r = c.Do("GET", "/v1/fs/metadata?fp=again.txt");
  ASSERT_EQ(r.status, 200);
  ASSERT_NE(r.body.find(R"("size":2,)"), std::string::npos) << r.body;
  r = c.Do("GET", "/v1/fs/files?fp=again.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "2");
  EXPECT_EQ(r.body, "BB");
}

TEST_F(UploadsIT, PathsNeverLeaveFiles) {
  Client& c = *client_;
  struct Case {
    std::string client;
    std::string stored;
  };
  const Case cases[] = {{"../../x", "files/x"}, {"/a//b/../c.txt", "files/a/c.txt"}, {"./d/./e", "files/d/e"}};
  for (const auto& k : cases) {
    ASSERT_EQ(c.Create(k.client, 2).status, 200) << k.client;
    auto r = c.Chunk(k.client, "ok", 0);
    ASSERT_EQ(r.status, 200) << k.client << " " << r.body;
    EXPECT_EQ(r.body, UploadStatusBody(k.client, 2, 2));
    EXPECT_EQ(ReadFile(at(k.stored)), "ok") << k.client;
  }
  EXPECT_FALSE(stdfs::exists(stdfs::path(root_).parent_path() / "x"));
}

TEST_F(UploadsIT, ListingAndCancelling) {
  Client& c = *client_;
  auto r = c.List();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "bucket not found");
  r = c.Del("never");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(ErrorOf(r), "bucket not found");

  r = c.Status("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid file name"})");
  r = c.Del("");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid file path"})");

  ASSERT_EQ(c.Create("p1", 4).status, 200);
  ASSERT_EQ(c.Create("dir/p2 & <b>", 6).status, 200);
  ASSERT_EQ(c.Chunk("dir/p2 & <b>", "abc", 0).status, 200);
  r = c.List();
  ASSERT_EQ(r.status, 200);
  auto infos = JsonOf(r).as_object().at("uploadInfos").as_array();
  std::set<std::string> got;
  for (const auto& i : infos) got.insert(json::serialize(i));
  EXPECT_EQ(got, (std::set<std::string>{R"({"realFilePath":"p1","size":4,"uploaded":0})",
                                        R"({"realFilePath":"dir/p2 & <b>","size":6,"uploaded":3})"}));
  EXPECT_NE(r.body.find(R"(dir/p2 \u0026 \u003cb\u003e)"), std::string::npos) << r.body;

  r = c.Del("dir/p2 & <b>");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"msg":"OK"})");
  EXPECT_FALSE(stdfs::exists(at(UploadTmpName("dir/p2 & <b>"))));
  EXPECT_EQ(c.Status("dir/p2 & <b>").status, 404);
  EXPECT_EQ(c.Del("never").status, 200) << "the user has a namespace now";
  // Cancelled: a new Create starts afresh.
  ASSERT_EQ(c.Create("dir/p2 & <b>", 6).status, 200);
  EXPECT_EQ(c.Status("dir/p2 & <b>").body, UploadStatusBody("dir/p2 & <b>", 6, 0));
}

}  // namespace
