// The download endpoint over a real LocalFS and a context that stands in for
// the connection: it can stop reading part way, as a client that went away.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "src/base/io.h"
#include "src/depidx/deps.h"
#include "src/fs/local/fs.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/web/context_base.h"
#include "tests/support/files.h"
#include "tests/support/stub_context.h"
#include "tests/support/temp_dir.h"

namespace {

using errors::Error;
namespace stdfs = std::filesystem;

class StreamContext : public testsupport::StubContext {
 public:
  std::map<std::string, std::string> query, headers;
  int64_t stopAfter = -1;  // bytes the "client" takes before it goes away; -1 all
  std::function<void()> afterFirstRead;
  // Take the ranged stream as pieces, the file regions "sent" as sendfile
  // would (from the file, failing when it holds fewer bytes than named).
  bool usePieces = false;

  int64_t length = -2;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<Error> errs_;
  bool sentFile = false;
  bool brokenConnection = false;  // the handler left it to the panic guard

  std::string Query(std::string_view k) const override {
    auto it = query.find(std::string(k));
    return it == query.end() ? "" : it->second;
  }
  std::string GetHeader(std::string_view k) const override {
    auto it = headers.find(std::string(k));
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(std::string_view k) const override { return headers.count(std::string(k)) > 0; }
  std::string MustGet(const std::string& k) const override { throw std::runtime_error("no " + k); }
  void AddError(const Error& err, web::ErrorKind) override {
    errs_.push_back(err);
    all_.emplace_back(err, web::ErrorKind::Private);
  }
  const std::vector<std::pair<Error, web::ErrorKind>>& Errors() const override { return all_; }
  Error DataFromReader(int c, int64_t len, std::string_view ct, io::Reader& src,
                       const std::vector<std::pair<std::string, std::string>>& ex) override {
    code = c;
    length = len;
    contentType = std::string(ct);
    extra = ex;
    char buf[1000];  // small reads cross many pipe writes
    while (true) {
      if (stopAfter >= 0 && int64_t(body.size()) >= stopAfter) return Error::New("write: broken pipe");
      auto [n, err] = src.Read(buf, sizeof buf);
      body.append(buf, n);
      if (afterFirstRead) {
        afterFirstRead();
        afterFirstRead = nullptr;
      }
      if (err) return err.Is(errors::ErrEOF) ? Error() : err;
    }
  }
  Error DataFromPieces(int c, int64_t len, std::string_view ct, io::PieceReader& src,
                       const std::vector<std::pair<std::string, std::string>>& ex) override {
    if (!usePieces) return DataFromReader(c, len, ct, src, ex);
    code = c;
    length = len;
    contentType = std::string(ct);
    extra = ex;
    char buf[1000];
    while (true) {
      if (stopAfter >= 0 && int64_t(body.size()) >= stopAfter) return Error::New("write: broken pipe");
      auto [p, err] = src.ReadPiece(buf, sizeof buf);
      if (afterFirstRead) {
        afterFirstRead();
        afterFirstRead = nullptr;
      }
      if (p.fd >= 0) {
        ++regions;
        int64_t want = p.length;
        if (stopAfter >= 0) want = std::min(want, stopAfter - int64_t(body.size()));
        std::string data(size_t(want), '\0');
        ssize_t n = pread(p.fd, data.data(), data.size(), p.offset);
        if (n > 0) body.append(data.data(), size_t(n));
        if (n != want) return Error::New("unexpected EOF");
        if (want < p.length) return Error::New("write: broken pipe");
      } else {
        body.append(buf, p.n);
      }
      if (err) return err.Is(errors::ErrEOF) ? Error() : err;
    }
  }
  int regions = 0;
  Error SendFile(int c, int fd, int64_t off, int64_t len, std::string_view ct,
                 const std::vector<std::pair<std::string, std::string>>& ex) override {
    code = c;
    length = len;
    contentType = std::string(ct);
    extra = ex;
    sentFile = true;
    std::string data(size_t(len), '\0');
    ssize_t n = pread(fd, data.data(), data.size(), off);
    if (n != len) return Error::New("short read");
    body = data;
    return Error();
  }

  std::string Extra(const std::string& k) const {
    for (const auto& [n, v] : extra) {
      if (n == k) return v;
    }
    return "";
  }

 protected:
  Error BindJSONImpl(const std::function<Error(const std::vector<json::Member>&)>&) override {
    return Error::New("no body");
  }

 private:
  std::vector<std::pair<Error, web::ErrorKind>> all_;
};

class DownloadUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.Path();
    stdfs::create_directories(root_ / "files");
    auto deps = depidx::NewDeps();
    fs_ = std::make_shared<fs::local::LocalFS>(root_.string(), 0660, 128, std::chrono::seconds(60));
    deps->SetFS(fs_);
    h_ = std::make_unique<fileshdr::FileHandlers>(nullptr, deps);
    data_.resize(3 << 20);
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = char('a' + i % 26);
    std::ofstream(root_ / "files" / "f.txt", std::ios::binary).write(data_.data(), std::streamsize(data_.size()));
  }

  StreamContext run(const std::string& range, int64_t stopAfter = -1, bool pieces = false) {
    StreamContext c;
    c.usePieces = pieces;
    c.query["fp"] = "f.txt";
    if (!range.empty()) c.headers["Range"] = range;
    c.stopAfter = stopAfter;
    try {
      h_->Download(c);
    } catch (const web::WriteFault&) {
      c.brokenConnection = true;
    }
    return c;
  }

  testsupport::TempDir tmp_{"ferrydock-dl"};
  stdfs::path root_;
  std::shared_ptr<fs::local::LocalFS> fs_;
  std::unique_ptr<fileshdr::FileHandlers> h_;
  std::string data_;
};

}  // namespace

TEST_F(DownloadUnit, WholeFileGoesThroughSendFile) {
  StreamContext c = run("");
  EXPECT_TRUE(c.sentFile);
  EXPECT_EQ(c.code, 200);
  EXPECT_EQ(c.length, int64_t(data_.size()));
  EXPECT_TRUE(c.body == data_);
  EXPECT_EQ(c.contentType, "text/plain; charset=utf-8");
  EXPECT_EQ(c.Extra("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(c.Extra("Content-Security-Policy"), "");
}

TEST_F(DownloadUnit, OneRangeDropsTheLeadingCRLF) {
  StreamContext c = run("bytes=5-1048580");
  EXPECT_FALSE(c.sentFile);
  EXPECT_EQ(c.code, 206);
  EXPECT_EQ(c.length, 1048576);
  EXPECT_TRUE(c.body == data_.substr(5, 1048576));
  EXPECT_EQ(c.Extra("Content-Range"), "bytes 5-1048580/" + std::to_string(data_.size()));
  EXPECT_TRUE(c.errs_.empty());
  EXPECT_FALSE(c.brokenConnection);
}

TEST_F(DownloadUnit, RangesGoOutAsFileRegions) {
  for (const std::string range : {"bytes=5-1048580", "bytes=0-9,-100000", "bytes=0-,-0"}) {
    SCOPED_TRACE(range);
    StreamContext copied = run(range);
    StreamContext sent = run(range, -1, true);
    EXPECT_EQ(sent.code, 206);
    EXPECT_GE(sent.regions, 1);
    EXPECT_EQ(sent.length, int64_t(sent.body.size()));
    EXPECT_TRUE(sent.errs_.empty());
    // Same bytes but for the random boundary.
    std::string a = copied.body, b = sent.body;
    const std::string ba = copied.contentType.size() > 31 ? copied.contentType.substr(31) : "";
    const std::string bb = sent.contentType.size() > 31 ? sent.contentType.substr(31) : "";
    for (size_t i; !ba.empty() && (i = a.find(ba)) != std::string::npos;) a.replace(i, ba.size(), "B");
    for (size_t i; !bb.empty() && (i = b.find(bb)) != std::string::npos;) b.replace(i, bb.size(), "B");
    EXPECT_TRUE(a == b);
    EXPECT_EQ(range == "bytes=5-1048580", sent.body == data_.substr(5, 1048576));
  }
}

TEST_F(DownloadUnit, SeveralRangesAnnounceTheWholeStream) {
  StreamContext c = run("bytes=0-9,-10");
  EXPECT_EQ(c.code, 206);
  EXPECT_EQ(c.length, int64_t(c.body.size()));
  ASSERT_EQ(c.contentType.rfind("multipart/byteranges; boundary=", 0), 0u);
  const std::string b = c.contentType.substr(31);
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(c.body.rfind("\r\n--" + b + "\r\n", 0), 0u);
  EXPECT_EQ(c.body.substr(c.body.size() - b.size() - 6), "\r\n--" + b + "--");
  EXPECT_EQ(c.Extra("Content-Range"), "");
  EXPECT_EQ(c.Extra("X-Content-Type-Options"), "nosniff");
}

TEST_F(DownloadUnit, ReplyThatEndsEarlyStopsAndJoinsTheProducer) {
  const int threads0 = testsupport::CountEntries("/proc/self/task");
  // The file system holds its top folder open from its first lookup on:
  // that one is there before the count.
  ASSERT_FALSE(fs_->Stat("files/f.txt").second);
  const int fds0 = testsupport::CountEntries("/proc/self/fd");
  // The head read goes through the request's reader: nothing stays open.
  run("bytes=0-0");
  const int fdsCached = testsupport::CountEntries("/proc/self/fd");
  EXPECT_EQ(fdsCached, fds0);
  for (bool pieces : {false, true})
  // Several ranges within the file's size in all (more get the whole file).
  for (const std::string range : {"bytes=0-", "bytes=0-1048575,1-1048576,2097152-", "bytes=100-200000,1048576-"}) {
    SCOPED_TRACE(range + (pieces ? " as pieces" : ""));
    StreamContext c = run(range, 5000, pieces);
    if (pieces) {
      EXPECT_GE(c.regions, 1) << "stopped during a region";
    }
    EXPECT_EQ(c.code, 206);
    EXPECT_GE(c.body.size(), 5000u);
    EXPECT_LT(c.body.size(), 100000u);
    EXPECT_TRUE(c.brokenConnection) << "a failed write goes to the panic guard";
    // Download has ended: its producer is joined and its reader closed. The
    // reader is closed at once; a joined thread may still be listed for a
    // moment while the kernel finishes its exit.
    EXPECT_EQ(testsupport::CountEntries("/proc/self/fd"), fdsCached);
    for (int i = 0; i < 100 && testsupport::CountEntries("/proc/self/task") > threads0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(testsupport::CountEntries("/proc/self/task"), threads0);
  }
}

TEST_F(DownloadUnit, FileThatShrinksIsRecordedNotPassedOffAsWhole) {
  for (bool pieces : {false, true})
  for (const std::string range : {"bytes=0-", "bytes=0-9,10-"}) {
    SCOPED_TRACE(range + (pieces ? " as pieces" : ""));
    std::ofstream(root_ / "files" / "f.txt", std::ios::binary).write(data_.data(), std::streamsize(data_.size()));
    StreamContext c;
    c.usePieces = pieces;
    c.query["fp"] = "f.txt";
    c.headers["Range"] = range;
    c.afterFirstRead = [&] { stdfs::resize_file(root_ / "files" / "f.txt", 1000); };
    ASSERT_NO_THROW(h_->Download(c)) << "a failing source is not a broken connection";
    EXPECT_EQ(c.code, 206);
    EXPECT_LT(int64_t(c.body.size()), c.length);
    ASSERT_EQ(c.errs_.size(), 1u);
    EXPECT_EQ(c.errs_[0].Message(), "request range length is larger than file size");
  }
}

TEST_F(DownloadUnit, HtmlIsSandboxed) {
  std::ofstream(root_ / "files" / "p.html") << "<html><body><script>x()</script>";
  StreamContext c;
  c.query["fp"] = "p.html";
  c.headers["Range"] = "bytes=0-5";
  h_->Download(c);
  EXPECT_EQ(c.code, 206);
  EXPECT_EQ(c.body, "<html>");
  EXPECT_EQ(c.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(c.Extra("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(c.Extra("X-Content-Type-Options"), "nosniff");
}

// A file replaced behind the file system's back keeps its old handle in the
// cache, and Stat and the head read answer from it. The reply follows the
// file the reader opened: its length, its type, its ranges.
TEST_F(DownloadUnit, FileReplacedBehindTheCacheIsSentAsItIsNow) {
  char b;
  ASSERT_FALSE(fs_->ReadAt("files/f.txt", &b, 1, 0).second);  // as a chunk's write would, caches a handle
  const std::string now = "<html>replaced</html>";
  std::ofstream(root_ / "files" / "f.tmp", std::ios::binary) << now;
  stdfs::rename(root_ / "files" / "f.tmp", root_ / "files" / "f.txt");

  StreamContext whole = run("");
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.length, int64_t(now.size()));
  EXPECT_EQ(whole.body, now);
  EXPECT_EQ(whole.contentType, "text/html; charset=utf-8");
  EXPECT_EQ(whole.Extra("Content-Security-Policy"), "sandbox");

  StreamContext part = run("bytes=6-13");
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, now.substr(6, 8));
  EXPECT_EQ(part.Extra("Content-Range"), "bytes 6-13/" + std::to_string(now.size()));

  StreamContext past = run("bytes=1000-1001");  // inside the old file only
  EXPECT_EQ(past.code, 401);
}

// Downloads sniff through their own reader: however many distinct files
// are fetched, whole or in ranges, the cache of open files gains nothing.
TEST_F(DownloadUnit, DownloadsAddNothingToTheCacheOfOpenFiles) {
  for (int i = 0; i < 20; ++i) {
    const std::string name = "n" + std::to_string(i) + ".txt";
    std::ofstream(root_ / "files" / name) << "file number " << i;
    for (const std::string range : {"", "bytes=0-3", "bytes=0-1,5-6"}) {
      StreamContext c;
      c.query["fp"] = name;
      if (!range.empty()) c.headers["Range"] = range;
      h_->Download(c);
      EXPECT_EQ(c.code, range.empty() ? 200 : 206) << name << " " << range;
    }
  }
  EXPECT_EQ(fs_->CachedCount(), 0u);
}
