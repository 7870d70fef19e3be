// Downloads against the real server: whole files, ranges, refusals, content
// types, concurrency and clients that go away.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <regex>
#include <set>

#include "tests/support/random_bytes.h"
#include "tests/support/suite_server.h"

namespace json = boost::json;
namespace stdfs = std::filesystem;
using testsupport::Connection;
using testsupport::Fetch;
using testsupport::RandomBytes;
using testsupport::Response;
using testsupport::SendJson;
using testsupport::UrlEncode;
using testsupport::WriteFile;

namespace {

std::string digits() { return "0123456789"; }

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct BodyPart {
  std::map<std::string, std::string> headers;  // lower-case names
  std::string data;
};

// A strict multipart/byteranges reader: an empty preamble, every delimiter
// on a line of its own, headers up to a blank line, and the closing
// delimiter at the very end.
std::vector<BodyPart> parseMultipart(const std::string& body, const std::string& boundary) {
  std::vector<BodyPart> parts;
  const std::string delim = "\r\n--" + boundary;
  size_t pos = 0;
  if (body.compare(0, delim.size(), delim) != 0) throw std::runtime_error("no leading delimiter");
  pos = delim.size();
  while (true) {
    if (body.compare(pos, 2, "--") == 0) {
      if (pos + 2 != body.size()) throw std::runtime_error("bytes after the closing delimiter");
      return parts;
    }
    if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("delimiter not followed by CRLF");
    pos += 2;
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) throw std::runtime_error("part headers do not end");
    BodyPart p;
    std::string head = body.substr(pos, headEnd - pos);
    size_t lp = 0;
    while (lp <= head.size()) {
      size_t le = head.find("\r\n", lp);
      if (le == std::string::npos) le = head.size();
      std::string line = head.substr(lp, le - lp);
      size_t colon = line.find(": ");
      if (colon == std::string::npos) throw std::runtime_error("bad part header " + line);
      p.headers[lower(line.substr(0, colon))] = line.substr(colon + 2);
      lp = le + 2;
    }
    pos = headEnd + 4;
    // The data runs to the next delimiter; its length is known from
    // Content-Range, which guards against a delimiter inside the data.
    std::smatch m;
    std::string cr = p.headers["content-range"];
    if (!std::regex_match(cr, m, std::regex(R"(bytes (\d+)-(\d+)/(\d+))"))) throw std::runtime_error("bad range " + cr);
    long long len = std::stoll(m[2]) - std::stoll(m[1]) + 1;
    p.data = body.substr(pos, size_t(len));
    pos += size_t(len);
    if (body.compare(pos, delim.size(), delim) != 0) throw std::runtime_error("part data too long or short");
    pos += delim.size();
    parts.push_back(std::move(p));
  }
}

std::string boundaryOf(const Response& r) {
  std::smatch m;
  std::string ct = r.Header("content-type");
  if (!std::regex_match(ct, m, std::regex(R"(multipart/byteranges; boundary=([0-9a-f]{60}))"))) return "";
  return m[1];
}

class DownloadIT : public testsupport::SuiteServer {
 protected:
  static Response dl(const std::string& fp, std::vector<std::pair<std::string, std::string>> h = {}) {
    return Fetch(port(), "GET", "/v1/fs/files?fp=" + UrlEncode(fp), h);
  }
  static Response ranged(const std::string& fp, const std::string& range) { return dl(fp, {{"Range", range}}); }
};

}  // namespace

TEST_F(DownloadIT, Refusals) {
  WriteFile(files() / "digits.txt", digits());
  WriteFile(files() / "empty", "");
  stdfs::create_directories(files() / "folder");
  struct Case {
    const char* what;
    Response r;
    int status;
    std::string msg;
  } cases[] = {
      {"no fp", Fetch(port(), "GET", "/v1/fs/files"), 400, "invalid file name"},
      {"empty fp", Fetch(port(), "GET", "/v1/fs/files?fp="), 400, "invalid file name"},
      {"root", dl("/"), 400, "downloading a folder is not supported"},
      {"folder", dl("folder"), 400, "downloading a folder is not supported"},
      {"missing", dl("nope.bin"), 404, "file does not exist"},
      {"missing parent", dl("no/such/dir.bin"), 404, "file does not exist"},
      {"items unit", ranged("digits.txt", "items=0-1"), 401, "byte= not found"},
      {"upper case unit", ranged("digits.txt", "Bytes=0-1"), 401, "byte= not found"},
      {"past the end", ranged("digits.txt", "bytes=0-10"), 401, "invalid range end"},
      {"suffix too long", ranged("digits.txt", "bytes=-10"), 401, "invalid range end"},
      {"start after end", ranged("digits.txt", "bytes=5-3"), 401, "invalid range start"},
      {"start past end", ranged("digits.txt", "bytes=10-"), 401, "invalid range start"},
      {"no dash", ranged("digits.txt", "bytes=3"), 401, "- not found"},
      {"lone dash", ranged("digits.txt", "bytes=-"), 401, "both start and end are empty"},
      {"one bad of two", ranged("digits.txt", "bytes=0-1,9-12"), 401, "invalid range end"},
      {"range on empty file", ranged("empty", "bytes=0-0"), 401, "invalid file size"},
      {"no ranges", ranged("digits.txt", "bytes="), 500, "no part to write"},
      {"only commas", ranged("digits.txt", "bytes=, ,"), 500, "no part to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r.status, c.status);
    EXPECT_EQ(c.r.Header("content-type"), "application/json; charset=utf-8");
    EXPECT_EQ(errorOf(c.r), c.msg);
    EXPECT_FALSE(c.r.Has("content-range"));
  }
  // Entries that exist but cannot be examined or read: the file system's
  // own message with 500, never the fixed 404 text.
  ASSERT_EQ(::mkfifo((files() / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink("loop", files() / "loop");
  struct Sys {
    std::string fp, fragment;
  } sys[] = {
      {"digits.txt/x", "Not a directory"},
      {"loop", "Too many levels of symbolic links"},
      {"pipe", "Illegal seek"},  // the head read's seek fails on a FIFO
  };
  for (const auto& c : sys) {
    SCOPED_TRACE(c.fp);
    Response r = dl(c.fp);
    EXPECT_EQ(r.status, 500);
    EXPECT_NE(errorOf(r).find(c.fragment), std::string::npos) << errorOf(r);
    EXPECT_NE(errorOf(r).find("files/" + c.fp), std::string::npos) << errorOf(r);
  }

  Response bad = ranged("digits.txt", "bytes=x-1");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(errorOf(bad).rfind("invalid range start ", 0), 0u) << errorOf(bad);
}

TEST_F(DownloadIT, WholeFilesWithSniffedTypes) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + RandomBytes(300, 1);
  std::string random = RandomBytes(4096, 2);
  random[0] = '\x01';  // a control byte: never text
  struct Case {
    std::string name, data, type;
    bool sandbox;
  } cases[] = {
      {"t.txt", "hello, ten", "text/plain; charset=utf-8", false},
      {"page.bin", "<!DOCTYPE html><html><body>hi</body></html>", "text/html; charset=utf-8", true},
      {"lead-space.html", "  \n<script>alert(1)</script>", "text/html; charset=utf-8", true},
      {"x.dat", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8", true},
      {"img", png, "image/png", false},
      {"doc", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n" + RandomBytes(1000, 3), "application/pdf", false},
      {"empty.txt", "", "text/plain; charset=utf-8", false},
      {"noise", random, "application/octet-stream", false},
      {"large.txt", std::string(5 << 20, 'a'), "text/plain; charset=utf-8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(files() / "types" / c.name, c.data);
    Response r = dl("types/" + c.name);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-type"), c.type);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.data.size()));
    EXPECT_TRUE(r.body == c.data) << "body differs, " << r.body.size() << " bytes";
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.Has("content-security-policy"), c.sandbox);
    if (c.sandbox) {
      EXPECT_EQ(r.Header("content-security-policy"), "sandbox");
    }
    // No validators, so If-Range can never match.
    for (const char* h : {"etag", "last-modified", "accept-ranges", "content-range", "content-disposition"}) {
      EXPECT_FALSE(r.Has(h)) << h;
    }
  }
}

TEST_F(DownloadIT, SingleRanges) {
  WriteFile(files() / "digits.txt", digits());
  struct Case {
    std::string range, contentRange, body;
  } cases[] = {
      {"bytes=2-5", "bytes 2-5/10", "2345"},
      {"bytes=-3", "bytes 7-9/10", "789"},
      {"bytes=7-", "bytes 7-9/10", "789"},
      {"bytes=0-0", "bytes 0-0/10", "0"},
      {"bytes=0-9", "bytes 0-9/10", "0123456789"},
      {"bytes= 3 - 4 ,", "bytes 3-4/10", "34"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Response r = ranged("digits.txt", c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("content-range"), c.contentRange);
    EXPECT_EQ(r.Header("content-length"), std::to_string(c.body.size()));
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
  // An empty part (a suffix of 0) announces no bytes and sends none.
  Response zero = ranged("digits.txt", "bytes=-0");
  EXPECT_EQ(zero.status, 206);
  EXPECT_EQ(zero.Header("content-range"), "bytes 10-9/10");
  EXPECT_EQ(zero.Header("content-length"), "0");
  EXPECT_EQ(zero.body, "");

  // Any non-empty If-Range sends the whole file.
  for (const std::string v : {"\"etag\"", "Wed, 21 Oct 2015 07:28:00 GMT", "x"}) {
    Response whole = dl("digits.txt", {{"Range", "bytes=0-1"}, {"If-Range", v}});
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, digits());
    EXPECT_FALSE(whole.Has("content-range"));
  }
  // If-Range also wins over a value the parser would refuse.
  EXPECT_EQ(dl("digits.txt", {{"Range", "items=1"}, {"If-Range", "x"}}).status, 200);
  // Only the first value of each header counts, and an empty If-Range is
  // as good as none.
  struct Headers {
    const char* what;
    std::vector<std::pair<std::string, std::string>> h;
    int status;
    std::string body;
  } firsts[] = {
      {"empty If-Range", {{"Range", "bytes=2-5"}, {"If-Range", ""}}, 206, "2345"},
      {"empty If-Range first", {{"Range", "bytes=2-5"}, {"If-Range", ""}, {"If-Range", "x"}}, 206, "2345"},
      {"If-Range first", {{"Range", "bytes=2-5"}, {"If-Range", "x"}, {"If-Range", ""}}, 200, digits()},
      {"two Range values", {{"Range", "bytes=2-5"}, {"Range", "bytes=0-0"}}, 206, "2345"},
      {"empty Range first", {{"Range", ""}, {"Range", "bytes=2-5"}}, 200, digits()},
  };
  for (const auto& c : firsts) {
    Response r = dl("digits.txt", c.h);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
  }
}

TEST_F(DownloadIT, MultipleRangesParseBackToTheFile) {
  WriteFile(files() / "digits.txt", digits());
  Response r = ranged("digits.txt", "bytes=0-1,5-6");
  ASSERT_EQ(r.status, 206);
  const std::string b = boundaryOf(r);
  ASSERT_FALSE(b.empty()) << r.Header("content-type");
  EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.error, "") << "the whole body as announced arrived";
  EXPECT_FALSE(r.Has("content-range"));
  EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  const std::string exact =
      "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 0-1/10\r\n\r\n01" +
      "\r\n--" + b + "\r\nContent-Type: application/octet-stream\r\nContent-Range: bytes 5-6/10\r\n\r\n56" +
      "\r\n--" + b + "--";
  EXPECT_EQ(r.body, exact);

  // A larger file with open, suffix, overlapping and repeated ranges.
  const std::string data = RandomBytes(3 << 20, 7);
  WriteFile(files() / "big.bin", data);
  const std::string size = std::to_string(data.size());
  struct Want {
    long long first, last;
  };
  const std::string range = "bytes=0-99999,3000000-,-5,100-200,0-99999,1048575-1048576";
  std::vector<Want> want{{0, 99999}, {3000000, (long long)data.size() - 1}, {(long long)data.size() - 5, (long long)data.size() - 1},
                         {100, 200}, {0, 99999}, {1048575, 1048576}};
  Response m = ranged("big.bin", range);
  ASSERT_EQ(m.status, 206);
  EXPECT_EQ(m.Header("content-length"), std::to_string(m.body.size()));
  auto parts = parseMultipart(m.body, boundaryOf(m));
  ASSERT_EQ(parts.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].headers["content-type"], "application/octet-stream");
    EXPECT_EQ(parts[i].headers["content-range"],
              "bytes " + std::to_string(want[i].first) + "-" + std::to_string(want[i].last) + "/" + size);
    EXPECT_TRUE(parts[i].data == data.substr(size_t(want[i].first), size_t(want[i].last - want[i].first + 1)));
  }
  // Each reply has its own boundary.
  EXPECT_NE(boundaryOf(ranged("digits.txt", "bytes=0-1,5-6")), b);
}

// The file system's cache keeps a handle under a path after the file there
// was deleted or moved, and its Stat reports that handle. A file that an
// upload then puts under the same name is still sent whole and as it is:
// length, type and ranges follow the bytes actually sent.
TEST_F(DownloadIT, AFileReplacedUnderItsNameIsSentAsItIsNow) {
  WriteFile(files() / "swap.txt", "AAAA");
  ASSERT_EQ(dl("swap.txt").body, "AAAA");  // the head read caches a handle
  ASSERT_EQ(Fetch(port(), "DELETE", "/v1/fs/files?fp=swap.txt").status, 200);
  const std::string now = "<html><body>the new one, longer than the old</body></html>";
  const stdfs::path tmp = files().parent_path() / "uploadings" / "swap.tmp";
  WriteFile(tmp, now);
  stdfs::rename(tmp, files() / "swap.txt");  // as a finished upload lands

  Response whole = dl("swap.txt");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, now);
  EXPECT_EQ(whole.Header("content-length"), std::to_string(now.size()));
  EXPECT_EQ(whole.Header("content-type"), "text/html; charset=utf-8");

  Response part = ranged("swap.txt", "bytes=6-11");
  EXPECT_EQ(part.status, 206) << part.body;
  EXPECT_EQ(part.body, now.substr(6, 6));
  EXPECT_EQ(part.Header("content-range"), "bytes 6-11/" + std::to_string(now.size()));
}

TEST_F(DownloadIT, SimultaneousDownloadsOfOneFile) {
  const std::string data = RandomBytes(24 << 20, 11);
  WriteFile(files() / "shared.bin", data);
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      Response r;
      if (i % 2 == 0) {
        r = dl("shared.bin");
        if (r.status == 200 && r.body == data) ++good;
      } else {
        // Two overlapping halves: the file's size in all, so still ranged.
        const size_t half = data.size() / 2;
        r = ranged("shared.bin", "bytes=1-" + std::to_string(half) + "," + std::to_string(half) + "-");
        auto parts = parseMultipart(r.body, boundaryOf(r));
        if (r.status == 206 && parts.size() == 2 && parts[0].data == data.substr(1, half) &&
            parts[1].data == data.substr(half)) {
          ++good;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 4);
}

TEST_F(DownloadIT, ClientGoneMidRangeLeavesNothingBehind) {
  const std::string data = RandomBytes(64 << 20, 13);
  WriteFile(files() / "huge.bin", data);
  // Warm up: a complete download puts the file into the server's cache of
  // open files, which is not the request's to release.
  ASSERT_EQ(ranged("huge.bin", "bytes=0-0").status, 206);

  auto settle = [&](int threads, int fds) {
    for (int i = 0; i < 300; ++i) {  // up to 6 s
      if (srv_->ThreadCount() <= threads && srv_->FdCount() <= fds) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int threads0 = srv_->ThreadCount();
  const int fds0 = srv_->FdCount();
  ASSERT_GT(threads0, 0);

  // Open, overlapping and suffix ranges, within the file's size in all.
  for (const std::string range : {"bytes=0-", "bytes=33554432-,5-1000,-100", "bytes=100-"}) {
    SCOPED_TRACE(range);
    for (int round = 0; round < 3; ++round) {
      Connection c(port());
      ASSERT_TRUE(c.Connected());
      ASSERT_TRUE(c.SendRaw("GET /v1/fs/files?fp=huge.bin HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n"));
      std::string got = c.ReadAtLeast(200000, testsupport::kLongReplyMs);
      EXPECT_EQ(got.rfind("HTTP/1.1 206", 0), 0u);
      // While the reply is stuck, its producer thread is alive.
      EXPECT_GT(srv_->ThreadCount(), threads0);
      c.Reset();  // as a client that crashed
    }
    EXPECT_TRUE(settle(threads0, fds0)) << "threads " << srv_->ThreadCount() << " (was " << threads0 << "), fds "
                                         << srv_->FdCount() << " (was " << fds0 << ")";
  }
  // The server still serves the file whole and correct.
  Response after = ranged("huge.bin", "bytes=1000-1999");
  EXPECT_EQ(after.status, 206);
  EXPECT_TRUE(after.body == data.substr(1000, 1000));
}

TEST_F(DownloadIT, FileThatShrinksMidReplyEndsTheBodyEarly) {
  for (const std::string range : {"bytes=0-", "bytes=0-99,100-"}) {
    SCOPED_TRACE(range);
    const std::string data = RandomBytes(48 << 20, 17);
    WriteFile(files() / "shrinks.bin", data);
    Connection c(port());
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.SendRaw("GET /v1/fs/files?fp=shrinks.bin HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\n\r\n"));
    std::string got = c.ReadAtLeast(300000, testsupport::kLongReplyMs);
    ASSERT_EQ(::truncate((files() / "shrinks.bin").c_str(), 1 << 20), 0);
    // Read on until the server closes.
    got += c.ReadUntilClose(testsupport::kLongReplyMs);
    c.Close();
    Response head;
    size_t bodyAt = testsupport::ParseHead(got, &head);
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_EQ(head.status, 206);
    const long long announced = std::stoll(head.Header("content-length"));
    const long long received = (long long)(got.size() - bodyAt);
    EXPECT_LT(received, announced) << "a cut-off body is never passed off as whole";
    if (const std::string b = boundaryOf(head); !b.empty()) {
      EXPECT_EQ(got.find("--" + b + "--"), std::string::npos) << "no closing delimiter after a failure";
    }
  }
}

TEST(DownloadAuthIT, SignedInUsersDownloadOthersAreRefused) {
  testsupport::TestServer ts;
  testsupport::ServerOptions opts;
  opts.env = {{"TOKENSECRET", "s3cret"}, {"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "pw-for-tests"}};
  ASSERT_TRUE(ts.Start(opts)) << ts.LastError();
  WriteFile(stdfs::path(ts.Root()) / "files" / "d.txt", digits());

  EXPECT_EQ(Fetch(ts.Port(), "GET", "/v1/fs/files?fp=d.txt").status, 401);
  std::string login = R"({"user":"admin","pwd":"pw-for-tests"})";
  Response in = SendJson(ts.Port(), "POST", "/v1/users/login", login);
  ASSERT_EQ(in.status, 200) << in.body;
  std::smatch m;
  std::string setCookie = in.Header("set-cookie");
  ASSERT_TRUE(std::regex_search(setCookie, m, std::regex("tk=([^;]+)"))) << setCookie;
  const std::string cookie = "tk=" + m[1].str();

  Response whole = Fetch(ts.Port(), "GET", "/v1/fs/files?fp=d.txt", {{"Cookie", cookie}});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, digits());
  Response part = Fetch(ts.Port(), "GET", "/v1/fs/files?fp=d.txt", {{"Cookie", cookie}, {"Range", "bytes=2-5"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
}

// The write timeout bounds the whole reply, also for a client that keeps
// reading, only slowly (never stalling long enough for a single send to give
// up): whole files and ranges are cut off once it has passed, instead of
// running on to their end.
TEST(DownloadWriteTimeoutIT, ASlowSteadyReaderIsCutOffAtTheWriteTimeout) {
  testsupport::TestServer ts;
  testsupport::ServerOptions opts;
  opts.config = R"({"server":{"writeTimeout":1000},"users":{"enableAuth":false}})";
  ASSERT_TRUE(ts.Start(opts)) << ts.LastError();
  const size_t size = 48 << 20;
  WriteFile(stdfs::path(ts.Root()) / "files" / "big.bin", RandomBytes(size, 21));

  for (const std::string range : {"", "bytes=0-", "bytes=0-99,100-"}) {
    SCOPED_TRACE("Range: " + range);
    Connection c(ts.Port());
    ASSERT_TRUE(c.Connected());
    c.SetSocketTimeouts(testsupport::kLongReplyMs);  // no wait on a silent server for ever
    const int fd = c.fd();
    int small = 64 << 10;  // no large receive buffer to soak the file up
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string req = "GET /v1/fs/files?fp=big.bin HTTP/1.1\r\nHost: x\r\n";
    if (!range.empty()) req += "Range: " + range + "\r\n";
    ASSERT_TRUE(c.SendRaw(req + "\r\n"));
    // About 4 MiB/s: 48 MiB would take 12 s, the timeout is 1 s.
    std::string head;
    size_t got = 0;
    char buf[16 << 10];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (head.size() < 512) head.append(buf, size_t(std::min<ssize_t>(n, 512)));
      got += size_t(n);
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    c.Close();
    EXPECT_EQ(head.rfind(range.empty() ? "HTTP/1.1 200" : "HTTP/1.1 206", 0), 0u) << head.substr(0, 40);
    EXPECT_LT(got, size / 2) << "the reply ran on long past the write timeout";
  }
  // A reply that fits in the timeout is whole.
  Response part = Fetch(ts.Port(), "GET", "/v1/fs/files?fp=big.bin", {{"Range", "bytes=0-1048575"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.error, "") << "the whole body as announced arrived";
  EXPECT_EQ(part.body.size(), size_t(1) << 20);
}
