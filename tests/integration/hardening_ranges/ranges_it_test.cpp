// The real binary: a range request that asks for more than the file (more
// than 100 ranges, or ranges adding up past the file's size) gets the whole
// file once with 200, from the download endpoint and from the client-file
// handler alike; ordinary range requests, overlapping ones included, keep
// their 206 replies, and refused ones their refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/random_bytes.h"
#include "tests/support/test_server.h"

namespace {

namespace stdfs = std::filesystem;

constexpr size_t kFileSize = 1 << 20;

std::string lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool bodyRead = false;  // false when the announced length was too large to take
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One GET on a fresh connection. The head is read first: a body announced
// as longer than maxBody is left unread, so that an amplified reply fails
// the test instead of filling the test's memory.
Reply get(int port, const std::string& target, const std::string& range, size_t maxBody) {
  Reply r;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return r;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return r;
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!range.empty()) req += "Range: " + range + "\r\n";
  req += "\r\n";
  for (size_t off = 0; off < req.size();) {
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += size_t(n);
  }
  std::string raw;
  char buf[1 << 16];
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;
  while (true) {
    if (headEnd != std::string::npos && raw.size() - headEnd >= want) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, size_t(n));
    if (headEnd != std::string::npos) continue;
    size_t at = raw.find("\r\n\r\n");
    if (at == std::string::npos) continue;
    headEnd = at + 4;
    r.status = std::stoi(raw.substr(9, 3));
    size_t line = raw.find("\r\n") + 2;
    while (line < at) {
      size_t eol = raw.find("\r\n", line);
      std::string h = raw.substr(line, eol - line);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        r.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
      }
      line = eol + 2;
    }
    want = std::stoull(r.Header("content-length").empty() ? "0" : r.Header("content-length"));
    if (want > maxBody) break;
  }
  ::close(fd);
  if (headEnd == std::string::npos) return r;
  r.bodyRead = want <= maxBody;
  if (r.bodyRead) r.body = raw.substr(headEnd, want);
  return r;
}

struct Piece {
  int64_t first = 0, last = 0;
  std::string data;
};

// The parts of a multipart/byteranges body, each with its Content-Range;
// both the download endpoint's layout (a CRLF before the first delimiter)
// and the client-file handler's (a CRLF after the closing one) are read.
// Throws on anything malformed.
std::vector<Piece> multipart(const std::string& body, const std::string& contentType) {
  std::smatch m;
  if (!std::regex_match(contentType, m, std::regex(R"(multipart/byteranges; boundary=([0-9a-f]{60}))"))) {
    throw std::runtime_error("not multipart: " + contentType);
  }
  const std::string delim = "--" + m[1].str();
  size_t pos = body.compare(0, 2, "\r\n") == 0 ? 2 : 0;
  if (body.compare(pos, delim.size(), delim) != 0) throw std::runtime_error("no leading delimiter");
  pos += delim.size();
  std::vector<Piece> out;
  while (body.compare(pos, 2, "--") != 0) {
    if (body.compare(pos, 2, "\r\n") != 0) throw std::runtime_error("delimiter without CRLF");
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) throw std::runtime_error("part head does not end");
    std::string head = body.substr(pos, headEnd - pos + 2);
    std::smatch cr;
    if (!std::regex_search(head, cr, std::regex(R"(\r\nContent-Range: bytes (\d+)-(\d+)/(\d+)\r\n)"))) {
      throw std::runtime_error("no Content-Range in " + head);
    }
    Piece p;
    p.first = std::stoll(cr[1]);
    p.last = std::stoll(cr[2]);
    if (std::stoull(cr[3]) != kFileSize) throw std::runtime_error("wrong size in " + head);
    pos = headEnd + 4;
    p.data = body.substr(pos, size_t(p.last - p.first + 1));
    pos += p.data.size();
    if (body.compare(pos, 2 + delim.size(), "\r\n" + delim) != 0) throw std::runtime_error("part of the wrong length");
    pos += 2 + delim.size();
    out.push_back(std::move(p));
  }
  pos += 2;
  if (pos != body.size() && body.substr(pos) != "\r\n") throw std::runtime_error("bytes after the closing delimiter");
  return out;
}

std::string ranges(size_t n, int64_t step, int64_t len) {
  std::string v = "bytes=";
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) v += ",";
    v += std::to_string(int64_t(i) * step) + "-" + std::to_string(int64_t(i) * step + len - 1);
  }
  return v;
}

std::string repeated(const std::string& range, size_t n) {
  std::string v = "bytes=";
  for (size_t i = 0; i < n; ++i) v += (i > 0 ? "," : "") + range;
  return v;
}

class RangeLimits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    data_ = new std::string(testsupport::RandomBytes(kFileSize, 13));
    server_ = new testsupport::TestServer();
    testsupport::ServerOptions o;
    o.config = R"({"users":{"enableAuth":false}})";
    o.env = {{"TOKENSECRET", "ranges-secret"}};
    ASSERT_TRUE(server_->Start(o)) << server_->LastError();
    stdfs::create_directories(server_->Root() + "/files");
    testsupport::WriteFile(server_->Root() + "/files/big.bin", *data_);
    testsupport::WriteFile(server_->PublicDir() + "/big.bin", *data_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete data_;
    server_ = nullptr;
    data_ = nullptr;
  }

  static inline testsupport::TestServer* server_ = nullptr;
  static inline std::string* data_ = nullptr;
};

// Where a file is served with ranges: the download endpoint and the
// client-file handler, each with its own refusal.
struct Route {
  const char* what;
  std::string target;
  int refusal;
};

const Route kRoutes[] = {
    {"download", "/v1/fs/files?fp=%2Fbig.bin", 401},
    {"client file", "/big.bin", 416},
};

TEST_F(RangeLimits, TooMuchAskedGetsTheWholeFileOnce) {
  const std::string cases[][2] = {
      {"1,400 open ranges", repeated("0-", 1400)},
      {"101 small ranges", ranges(101, 1000, 10)},
      {"the same byte 101 times", repeated("5-5", 101)},
      {"two halves and one byte more", "bytes=0-524287,524287-1048575"},
      {"the file twice", "bytes=0-,0-"},
  };
  for (const Route& route : kRoutes) {
    for (const auto& [what, range] : cases) {
      SCOPED_TRACE(std::string(route.what) + ": " + what);
      Reply r = get(server_->Port(), route.target, range, 2 * kFileSize);
      EXPECT_EQ(r.status, 200);
      if (!r.bodyRead) {
        ADD_FAILURE() << "announced " << r.Header("content-length") << " bytes";
        continue;
      }
      EXPECT_EQ(r.Header("content-length"), std::to_string(kFileSize));
      EXPECT_EQ(r.Header("content-range"), "");
      EXPECT_TRUE(r.body == *data_) << "the body is not the file";
    }
  }
}

TEST_F(RangeLimits, OrdinaryRangesStay206) {
  struct Case {
    const char* what;
    std::string range;
    std::vector<std::pair<int64_t, int64_t>> want;
  };
  std::vector<Case> cases = {
      {"one open range", "bytes=0-", {{0, int64_t(kFileSize) - 1}}},
      {"two overlapping", "bytes=0-99,50-149", {{0, 99}, {50, 149}}},
      {"the same range three times", "bytes=10-19,10-19,10-19", {{10, 19}, {10, 19}, {10, 19}}},
      {"halves overlapping, exactly the size in all", "bytes=0-524288,524288-1048574",
       {{0, 524288}, {524288, 1048574}}},
  };
  Case hundred{"100 small ranges", ranges(100, 1000, 10), {}};
  for (int64_t i = 0; i < 100; ++i) hundred.want.emplace_back(i * 1000, i * 1000 + 9);
  cases.push_back(hundred);
  Case overlapping{"100 overlapping ranges within the size", repeated("0-9999", 100), {}};
  for (int i = 0; i < 100; ++i) overlapping.want.emplace_back(0, 9999);
  cases.push_back(overlapping);

  for (const Route& route : kRoutes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(route.what) + ": " + c.what);
      Reply r = get(server_->Port(), route.target, c.range, 4 * kFileSize);
      ASSERT_EQ(r.status, 206);
      ASSERT_TRUE(r.bodyRead);
      EXPECT_EQ(r.Header("content-length"), std::to_string(r.body.size()));
      if (c.want.size() == 1) {
        auto [f, l] = c.want[0];
        EXPECT_EQ(r.Header("content-range"),
                  "bytes " + std::to_string(f) + "-" + std::to_string(l) + "/" + std::to_string(kFileSize));
        EXPECT_TRUE(r.body == data_->substr(size_t(f), size_t(l - f + 1)));
        continue;
      }
      std::vector<Piece> parts;
      ASSERT_NO_THROW(parts = multipart(r.body, r.Header("content-type")));
      ASSERT_EQ(parts.size(), c.want.size());
      for (size_t i = 0; i < parts.size(); ++i) {
        auto [f, l] = c.want[i];
        EXPECT_EQ(parts[i].first, f) << "part " << i;
        EXPECT_EQ(parts[i].last, l) << "part " << i;
        EXPECT_TRUE(parts[i].data == data_->substr(size_t(f), size_t(l - f + 1))) << "part " << i;
      }
    }
  }
}

// A value that is refused stays refused, however many ranges come before
// the fault: the limit applies only to ranges that could be served.
TEST_F(RangeLimits, RefusalsComeBeforeTheLimit) {
  const std::string cases[][2] = {
      {"start after end after 101 ranges", ranges(101, 1000, 10) + ",5-3"},
      {"start after end after 1,400 open ranges", repeated("0-", 1400) + ",5-3"},
      {"a bad start first", "bytes=x-1," + repeated("0-", 1400).substr(6)},
  };
  for (const Route& route : kRoutes) {
    for (const auto& [what, range] : cases) {
      SCOPED_TRACE(std::string(route.what) + ": " + what);
      Reply r = get(server_->Port(), route.target, range, kFileSize);
      EXPECT_EQ(r.status, route.refusal);
      if (route.refusal == 401) {
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
        EXPECT_NE(r.body.find("\"error\":\"invalid range start"), std::string::npos) << r.body;
      } else {
        EXPECT_EQ(r.body, "invalid range\n");
      }
    }
  }
}

}  // namespace
