// Helpers of the zip integration tests: a download streamed into a file
// (sparse where the body is zeros, so that an archive of many gigabytes of
// sparse files costs little disk), and the archive checked by independent
// readers: Info-ZIP's `unzip -t`, 7-Zip's `7z t`, and Python's zipfile
// (testzip, the list of names, every member's bytes against the file it
// came from). Header only.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"

namespace zipcheck {

struct Download {
  testsupport::Response head;  // status and headers; body left empty
  int64_t bytes = 0;           // body bytes written
  bool complete = false;       // as many as Content-Length said
};

// GET `target` on a fresh connection, the body written to `path`.
inline Download DownloadTo(int port, const std::string& target, const std::string& path,
                           testsupport::Headers headers = {}) {
  Download d;
  headers.emplace_back("Connection", "close");
  testsupport::Connection conn(port);
  if (!conn.Connected() || !conn.SendRaw(testsupport::FormatRequest("GET", target, headers))) return d;
  conn.SetSocketTimeouts(60000);
  std::string buf;
  size_t bodyAt = std::string::npos;
  while (bodyAt == std::string::npos) {
    std::string more = conn.ReadAtLeast(buf.size() + 1, 60000);
    if (more.empty()) return d;
    buf += more;
    bodyAt = testsupport::ParseHead(buf, &d.head);
  }
  const int64_t want = d.head.Has("Content-Length") ? std::stoll(d.head.Header("Content-Length")) : -1;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return d;
  auto put = [&](const char* p, size_t n) {
    // Whole zero blocks become holes.
    size_t i = 0;
    while (i < n) {
      const size_t k = std::min<size_t>(65536, n - i);
      bool zero = true;
      for (size_t j = 0; j < k && zero; j++) zero = p[i + j] == 0;
      if (zero) {
        ::lseek(fd, off_t(k), SEEK_CUR);
      } else if (::write(fd, p + i, k) != ssize_t(k)) {
        ADD_FAILURE() << "write " << path;
      }
      i += k;
      d.bytes += int64_t(k);
    }
  };
  put(buf.data() + bodyAt, buf.size() - bodyAt);
  std::vector<char> chunk(1 << 20);
  for (;;) {
    ssize_t n = ::recv(conn.fd(), chunk.data(), chunk.size(), 0);
    if (n <= 0) break;
    put(chunk.data(), size_t(n));
  }
  if (::ftruncate(fd, off_t(d.bytes)) != 0) ADD_FAILURE() << "truncate " << path;
  ::close(fd);
  d.complete = want >= 0 && d.bytes == want;
  return d;
}

// Runs a shell command; its exit status and what it printed (both
// streams).
inline std::pair<int, std::string> Run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Python's reader: testzip, then the names against `names` (one a line in
// a file) and each member's bytes and kind against BASE/name.
inline const char* kPythonCheck = R"PY(
import os, sys, zipfile
path, base, names_file = sys.argv[1:4]
want = [l for l in open(names_file, encoding="utf-8").read().split("\n") if l]
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad is not None:
        sys.exit("testzip: bad member " + bad)
    got = [i.filename for i in z.infolist()]
    if sorted(got) != sorted(want):
        sys.exit("names differ: extra %r missing %r" % (sorted(set(got) - set(want))[:5], sorted(set(want) - set(got))[:5]))
    for i in z.infolist():
        local = os.path.join(base, i.filename)
        if i.is_dir():
            if not os.path.isdir(local):
                sys.exit("not a folder: " + i.filename)
            continue
        if i.compress_type != zipfile.ZIP_STORED:
            sys.exit("compressed: " + i.filename)
        with z.open(i) as a, open(local, "rb") as b:
            while True:
                x = a.read(1 << 20)
                y = b.read(1 << 20)
                if x != y:
                    sys.exit("bytes differ: " + i.filename)
                if not x:
                    break
print("python ok", len(want))
)PY";

// The three readers on the archive at `zipPath`, whose names are relative
// to `base` and must be exactly `names`.
inline void CheckWithReaders(const std::string& zipPath, const std::string& base, const std::vector<std::string>& names,
                             const std::string& scratch) {
  for (const char* tool : {"unzip", "7z", "python3"}) {
    ASSERT_EQ(Run(std::string("command -v ") + tool).first, 0)
        << tool << " is missing: scripts/install-deps.sh test installs it";
  }
  auto [uc, uout] = Run("unzip -t -qq " + Quote(zipPath));
  EXPECT_EQ(uc, 0) << "unzip -t:\n" << uout.substr(0, 4000);
  auto [sc, sout] = Run("7z t -bd " + Quote(zipPath));
  EXPECT_EQ(sc, 0) << "7z t:\n" << sout.substr(0, 4000);
  EXPECT_NE(sout.find("Everything is Ok"), std::string::npos) << sout.substr(0, 4000);
  EXPECT_EQ(sout.find("WARNING"), std::string::npos) << sout.substr(0, 4000);
  const std::string script = scratch + "/check_zip.py", list = scratch + "/names.txt";
  std::ofstream(script) << kPythonCheck;
  {
    std::ofstream f(list, std::ios::binary);
    for (const std::string& n : names) f << n << "\n";
  }
  auto [pc, pout] = Run("python3 " + Quote(script) + " " + Quote(zipPath) + " " + Quote(base) + " " + Quote(list));
  EXPECT_EQ(pc, 0) << "python zipfile:\n" << pout.substr(0, 4000);
}

}  // namespace zipcheck
