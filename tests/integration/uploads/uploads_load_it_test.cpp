// Upload endpoints against the real server under load and crashes: chunks
// in sequence, large, in parallel and of mixed sizes, uploads resumed after
// a SIGKILL and the lock it left, and a disk that fills up.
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

// A client that waits for each reply never meets its own lock.
TEST_F(UploadsIT, SequentialChunksNeverMeetTheLock) {
  Client& c = *client_;
  const std::string data = RandomBytes(300 * 97, 7);
  ASSERT_EQ(c.Create("seq.bin", static_cast<int64_t>(data.size())).status, 200);
  for (size_t off = 0; off < data.size(); off += 97) {
    auto r = c.Chunk("seq.bin", data.substr(off, 97), static_cast<int64_t>(off));
    ASSERT_EQ(r.status, 200) << "at " << off << ": " << r.body;
    auto s = c.Status("seq.bin");
    if (off + 97 < data.size()) {
      ASSERT_EQ(s.status, 200) << s.body;
    }
  }
  EXPECT_EQ(ReadFile(at("files/seq.bin")), data);
}

// Chunks of megabytes in the shapes clients send them: members in any order
// and spelling, escapes in the text, a later member of the same name,
// chunked framing, a wait for 100 Continue, all on one connection. Each is
// written byte-exact; a bad byte deep in one is named by its offset and
// changes nothing.
TEST_F(UploadsIT, LargeChunksInEveryShape) {
  const size_t kChunk = (1u << 20) + 5;  // not a multiple of 3: padding at the end
  const size_t kShapes = 7;
  const std::string data = RandomBytes(kChunk * kShapes, 11);
  const int64_t total = static_cast<int64_t>(data.size());
  ASSERT_EQ(client_->Create("big.bin", total).status, 200);
  testsupport::Connection conn(server_->port());
  ASSERT_TRUE(conn.Connected());
  testsupport::Headers auth = server_->Headers();
  auth.emplace_back("Content-Type", "application/json");
  auto jsonBody = [](const std::string& content, int64_t off) {
    return "{\"path\":\"big.bin\",\"content\":\"" + content + "\",\"offset\":" + std::to_string(off) + "}";
  };

  // Refused: a bad byte deep in the text, plain or past ASCII.
  const std::string first = base64::StdEncode(data.substr(0, kChunk));
  for (char bad : {'*', '\xff'}) {
    std::string content = first;
    content[700001] = bad;
    auto r = conn.Request("PATCH", "/v1/fs/files/chunks", auth, jsonBody(content, 0), 30000);
    ASSERT_EQ(r.status, 500) << r.body.substr(0, 200);
    EXPECT_EQ(ErrorOf(r), "illegal base64 data at input byte 700001");
    EXPECT_EQ(client_->Status("big.bin").body, UploadStatusBody("big.bin", total, 0));
  }

  struct Shape {
    const char* name;
    std::function<std::string(const std::string& b64, int64_t off)> body;
    enum { Length, Chunked, Continue } framing = Length;
  };
  const std::vector<Shape> shapes = {
      {"path, content, offset", jsonBody},
      {"offset first, other spellings",
       [](const std::string& b, int64_t off) {
         return "{\"Offset\":" + std::to_string(off) + ",\"PATH\":\"big.bin\",\"Content\":\"" + b + "\"}";
       }},
      {"escaped slashes",
       [&](const std::string& b, int64_t off) {
         std::string esc;
         for (char ch : b) esc += ch == '/' ? std::string("\\/") : std::string(1, ch);
         return jsonBody(esc, off);
       }},
      {"escaped line breaks every 76",
       [&](const std::string& b, int64_t off) {
         std::string wrapped;
         for (size_t i = 0; i < b.size(); i += 76) wrapped += b.substr(i, 76) + "\\r\\n";
         return jsonBody(wrapped, off);
       }},
      {"a later member of the same name",
       [&](const std::string& b, int64_t off) {
         return "{\"content\":\"" + base64::StdEncode(std::string(8000, 'x')) + "\"," + jsonBody(b, off).substr(1);
       }},
      {"chunked framing", jsonBody, Shape::Chunked},
      {"after 100 Continue", jsonBody, Shape::Continue},
  };
  ASSERT_EQ(shapes.size(), kShapes);
  for (size_t i = 0; i < shapes.size(); ++i) {
    const Shape& sh = shapes[i];
    const auto off = static_cast<int64_t>(i * kChunk);
    const std::string body = sh.body(base64::StdEncode(data.substr(i * kChunk, kChunk)), off);
    std::string head = "PATCH /v1/fs/files/chunks HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : auth) head += k + ": " + v + "\r\n";
    testsupport::Response r;
    if (sh.framing == Shape::Length) {
      r = conn.Request("PATCH", "/v1/fs/files/chunks", auth, body, 30000);
    } else if (sh.framing == Shape::Chunked) {
      std::string framed = head + "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += 65536) {
        const size_t n = std::min<size_t>(65536, body.size() - at);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        framed += size + body.substr(at, n) + "\r\n";
      }
      ASSERT_TRUE(conn.SendRaw(framed + "0\r\n\r\n"));
      r = conn.ReadResponse("PATCH", 30000);
    } else {
      ASSERT_TRUE(conn.SendRaw(head + "Content-Length: " + std::to_string(body.size()) +
                               "\r\nExpect: 100-continue\r\n\r\n"));
      ASSERT_EQ(conn.ReadResponse("PATCH", 10000, true).status, 100);
      ASSERT_TRUE(conn.SendRaw(body));
      r = conn.ReadResponse("PATCH", 30000);
    }
    ASSERT_EQ(r.status, 200) << sh.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(r.body, UploadStatusBody("big.bin", total, off + static_cast<int64_t>(kChunk))) << sh.name;
  }
  EXPECT_TRUE(ReadFile(at("files/big.bin")) == data);
}

// Truly concurrent requests for one upload: each is applied exactly once
// or refused, never interleaved.
TEST_F(UploadsIT, ParallelChunksAreAcceptedOrRefused) {
  const size_t kChunk = 64 * 1024;
  const std::string data = RandomBytes(kChunk * 24, 11);
  ASSERT_EQ(client_->Create("par.bin", static_cast<int64_t>(data.size())).status, 200);
  constexpr int kThreads = 8;
  std::atomic<int> accepted{0}, locked{0}, behind{0};
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&] {
      Client c(*server_);
      for (int round = 0; round < 400; ++round) {
        auto s = c.Status("par.bin");
        if (s.status == 404) return;  // complete
        if (s.status != 200) {
          if (s.status == 500 && ErrorOf(s) == "fail to lock the file") {
            locked++;
            continue;
          }
          std::lock_guard lk(mu);
          odd.push_back("status " + std::to_string(s.status) + " " + s.body);
          return;
        }
        const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
        auto r = c.Chunk("par.bin", data.substr(static_cast<size_t>(off), kChunk), off);
        if (r.status == 200) {
          accepted++;
        } else if (r.status == 500 && ErrorOf(r) == "fail to lock the file") {
          locked++;
        } else if (r.status == 500 && (ErrorOf(r) == "offset != uploaded" || ErrorOf(r) == "upload info not found")) {
          behind++;  // another thread got there first
        } else {
          std::lock_guard lk(mu);
          odd.push_back(std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_TRUE(odd.empty()) << odd.front();
  EXPECT_EQ(accepted.load(), 24) << "every chunk applied exactly once";
  EXPECT_EQ(ReadFile(at("files/par.bin")), data);
  std::cout << "accepted " << accepted << ", refused by the lock " << locked << ", behind " << behind << "\n";
}

// Several uploads at once on their own connections, with chunks growing and
// shrinking and refused chunks in between: every file holds exactly its
// own bytes, whatever buffers the requests were served with.
TEST_F(UploadsIT, ConcurrentUploadsOfMixedChunkSizes) {
  const size_t sizes[] = {300 * 1024, 3, 512 * 1024, 5000, 0, 260 * 1024, 128 * 1024};
  constexpr int kUploads = 8;
  std::vector<std::string> data;
  for (int u = 0; u < kUploads; ++u) data.push_back(RandomBytes(2 << 20, 100 + u));
  std::mutex mu;
  std::vector<std::string> odd;
  std::vector<std::thread> ts;
  for (int u = 0; u < kUploads; ++u) {
    ts.emplace_back([&, u] {
      Client c(*server_);
      const std::string path = "mix/" + std::to_string(u) + ".bin";
      const std::string& d = data[static_cast<size_t>(u)];
      auto fail = [&](const std::string& what) {
        std::lock_guard lk(mu);
        odd.push_back(path + ": " + what);
      };
      if (auto r = c.Create(path, static_cast<int64_t>(d.size())); r.status != 200) return fail(r.body);
      size_t off = 0;
      for (size_t k = static_cast<size_t>(u); off < d.size(); ++k) {
        const size_t n = std::min(sizes[k % std::size(sizes)], d.size() - off);
        if (k % 3 == 0) {
          // Refused before anything is written: bad base64, then a wrong offset.
          auto r = c.ChunkRaw(path, "!!" + base64::StdEncode(d.substr(off, n)), static_cast<int64_t>(off));
          if (r.status != 500) return fail("bad base64 accepted: " + r.body);
          r = c.Chunk(path, d.substr(off, n + 1), static_cast<int64_t>(off + 1));
          if (r.status != 500 || ErrorOf(r) != "offset != uploaded") return fail("wrong offset: " + r.body);
        }
        auto r = c.Chunk(path, d.substr(off, n), static_cast<int64_t>(off));
        if (r.status != 200) return fail(std::to_string(r.status) + " " + r.body);
        off += n;
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(odd.empty()) << odd.front();
  for (int u = 0; u < kUploads; ++u) {
    EXPECT_EQ(Sha256Hex(ReadFile(at("files/mix/" + std::to_string(u) + ".bin"))),
              Sha256Hex(data[static_cast<size_t>(u)]))
        << u;
  }
}

TEST_F(UploadsIT, ResumesAfterSIGKILL) {
  const std::string data = RandomBytes(1 << 20, 3);
  const size_t kChunk = 100 * 1000;
  {
    Client& c = *client_;
    ASSERT_EQ(c.Create("big/resume.bin", static_cast<int64_t>(data.size())).status, 200);
    for (size_t off = 0; off < 5 * kChunk; off += kChunk) {
      ASSERT_EQ(c.Chunk("big/resume.bin", data.substr(off, kChunk), static_cast<int64_t>(off)).status, 200);
    }
  }
  client_.reset();
  server_->Kill();
  ASSERT_EQ(server_->Restart(), "");
  Client c(*server_);
  auto s = c.Status("big/resume.bin");
  ASSERT_EQ(s.status, 200) << s.body;
  const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
  EXPECT_EQ(off, static_cast<int64_t>(5 * kChunk));
  auto r = c.UploadAll("big/resume.bin", data, kChunk, static_cast<size_t>(off));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, UploadStatusBody("big/resume.bin", static_cast<int64_t>(data.size()), static_cast<int64_t>(data.size())));
  EXPECT_EQ(Sha256Hex(ReadFile(at("files/big/resume.bin"))), Sha256Hex(data));
}

// A process killed inside a locked section leaves its lock in the store; the
// next start clears the locks so the upload is not refused forever.
TEST_F(UploadsIT, LockLeftBySIGKILLIsClearedAtStart) {
  const std::string path = "stale/lock.bin";
  const std::string data = RandomBytes(48 << 20, 5);
  ASSERT_EQ(client_->Create(path, static_cast<int64_t>(data.size())).status, 200);
  bool caught = false;
  for (int attempt = 0; attempt < 5 && !caught; ++attempt) {
    std::atomic<bool> done{false};
    std::thread sender([&] {
      Client c(*server_);
      c.Chunk(path, data, 0);
      done = true;
    });
    Client probe(*server_);
    for (int i = 0; i < 4000 && !done.load(); ++i) {
      auto s = probe.Status(path);
      if (s.status == 500 && ErrorOf(s) == "fail to lock the file") {
        server_->Kill();  // the section is running right now
        caught = true;
        std::cout << "killed inside the section on attempt " << attempt + 1 << "\n";
        break;
      }
    }
    sender.join();
    if (!caught) {
      // The chunk went through before we saw the lock: start over, without
      // the finished file, which would stand in the way of the next one.
      ASSERT_EQ(client_->Del(path).status, 200);
      stdfs::remove(at("files/" + path));
      ASSERT_EQ(client_->Create(path, static_cast<int64_t>(data.size())).status, 200);
    }
  }
  if (!caught) GTEST_SKIP() << "never caught the section while it ran";
  client_.reset();
  ASSERT_EQ(server_->Restart(), "");
  Client c(*server_);
  auto s = c.Status(path);
  ASSERT_NE(ErrorOf(s), "fail to lock the file") << "the lock outlived the process";
  if (s.status == 200) {
    const int64_t off = JsonOf(s).as_object().at("uploaded").as_int64();
    const auto size = static_cast<int64_t>(data.size());
    ASSERT_TRUE(off == 0 || off == size) << "a chunk is applied whole or not at all: " << off;
    if (off == 0) {
      auto r = c.UploadAll(path, data, 4 << 20);
      ASSERT_EQ(r.status, 200) << r.body;
    } else if (!stdfs::exists(at("files/" + path))) {
      auto r = c.Chunk(path, "", size);  // killed before the move: retry it
      ASSERT_EQ(r.status, 200) << r.body;
    }
  } else {
    ASSERT_EQ(s.status, 404) << s.body;  // killed after the record was removed
  }
  EXPECT_EQ(Sha256Hex(ReadFile(at("files/" + path))), Sha256Hex(data));
}

// A storage root on a small tmpfs: a chunk that does not fit fails clearly,
// the record stays, and the same chunk goes through once there is room.
TEST(UploadsFullDiskIT, ChunkThatDoesNotFit) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  Server server;
  const std::string mnt = server.root();
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=8m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  }
  // The server goes before the file system it stands on.
  struct Unmount {
    Server& s;
    ~Unmount() {
      s.Kill();
      ::umount2(s.root().c_str(), MNT_DETACH);
    }
  } unmount{server};
  ASSERT_EQ(server.Start(), "");
  Client c(server);
  const std::string data = RandomBytes(3 << 20, 9);
  ASSERT_EQ(c.Create("fat.bin", static_cast<int64_t>(data.size())).status, 200);
  ASSERT_EQ(c.Chunk("fat.bin", data.substr(0, 1 << 20), 0).status, 200);
  // Fill the disk, leaving less than one chunk but room for the store.
  {
    struct statvfs vfs;
    ASSERT_EQ(::statvfs(mnt.c_str(), &vfs), 0);
    const uint64_t avail = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    ASSERT_GT(avail, 1u << 20);
    std::ofstream out(mnt + "/filler", std::ios::binary);
    const std::string filler(avail - (512 << 10), 'f');
    out.write(filler.data(), static_cast<std::streamsize>(filler.size()));
    ASSERT_TRUE(out.good());
  }
  auto r = c.Chunk("fat.bin", data.substr(1 << 20, 2 << 20), 1 << 20);
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_NE(ErrorOf(r).find("No space left on device"), std::string::npos) << ErrorOf(r);
  auto s = c.Status("fat.bin");
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.body, UploadStatusBody("fat.bin", 3 << 20, 1 << 20)) << "record unchanged";

  stdfs::remove(mnt + "/filler");
  r = c.Chunk("fat.bin", data.substr(1 << 20, 2 << 20), 1 << 20);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Sha256Hex(ReadFile(mnt + "/files/fat.bin")), Sha256Hex(data));
}

}  // namespace
