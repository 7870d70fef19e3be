// Upload throughput: ferrydock's chunked upload over one keep-alive
// connection, beside the durable-write floor of the same disk and a plain
// HTTP PUT to a peer server; plus the time split of one chunk.
//
//   upload_bench ferrydock ROOT TOTAL CHUNK      (starts $FERRYDOCK_BIN)
//   upload_bench floor DIR TOTAL CHUNK
//   upload_bench put PORT TARGET TOTAL
//   upload_bench split DIR CHUNK
// Each prints "name seconds" lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "bench/lib/proc_stats.h"

#include "src/base64/base64.h"
#include "src/fs/local/fs.h"
#include "src/kvstore/filedbpvd/provider.h"
#include "src/json/bind.h"
#include "src/json/bind_doc.h"
#include "src/web/context.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string randomBytes(size_t n) {
  std::mt19937_64 g(42);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

std::string chunkBody(const std::string& path, const std::string& bytes, int64_t off) {
  std::string body = "{\"path\":\"" + path + "\",\"content\":\"";
  body += base64::StdEncode(bytes);
  body += "\",\"offset\":" + std::to_string(off) + "}";
  return body;
}

// A request with a JSON body, prepared in full before the clock starts so
// that the timed loop holds only the transfer and the server's work.
std::string jsonRequest(const std::string& method, const std::string& target, const std::string& body) {
  return testsupport::FormatRequest(method, target, {{"Content-Type", "application/json"}}, body);
}

// Sends one prepared request on the keep-alive connection and reads its reply.
testsupport::Response exchange(testsupport::Connection& c, const std::string& method, const std::string& raw) {
  if (!c.SendRaw(raw)) return {};
  return c.ReadResponse(method, 30000);
}


int ferrydock(const std::string& root, size_t total, size_t chunk) {
  // Storage on the given root (run.sh puts it on the disk, not in /tmp),
  // authentication off.
  testsupport::TestServer server;
  testsupport::ServerOptions opts;
  opts.config = boost::json::serialize(boost::json::object{
      {"fs", boost::json::object{{"root", root}}},
      {"server", boost::json::object{{"readTimeout", 20000}}},
      {"users", boost::json::object{{"enableAuth", false}}},
  });
  opts.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", "upload-bench-pwd"}, {"TOKENSECRET", "upload-bench-secret"}};
  opts.close_stdin = true;
  if (!server.Start(opts)) {
    std::fprintf(stderr, "%s\n", server.LastError().c_str());
    return 1;
  }
  if (auto h = server.Request("OPTIONS", "/v1/settings/health"); h.status != 200) {
    std::fprintf(stderr, "health probe: %d %s %s\n", h.status, h.error.c_str(), server.Stderr().c_str());
    return 1;
  }
  const std::string data = randomBytes(total);
  // Every chunk's request is built before the clock starts: the client's
  // base64 and JSON work is not the server's and must not count in its rate.
  auto te = Clock::now();
  std::vector<std::string> chunks;
  for (size_t off = 0; off < total; off += chunk) {
    chunks.push_back(jsonRequest("PATCH", "/v1/fs/files/chunks",
                                 chunkBody("bench.bin", data.substr(off, chunk), static_cast<int64_t>(off))));
  }
  const double encode = since(te);
  // The server keeps the cores it was started on (run.sh gives the server's);
  // this client moves to the client cores.
  benchsupport::PinToClientCores();
  testsupport::Connection c(server.Port());
  const benchsupport::ProcStats before = benchsupport::ReadProcStats(server.Pid());
  auto t0 = Clock::now();
  auto r = exchange(
      c, "POST", jsonRequest("POST", "/v1/fs/files", "{\"path\":\"bench.bin\",\"fileSize\":" + std::to_string(total) + "}"));
  if (r.status != 200) {
    std::fprintf(stderr, "create: %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    r = exchange(c, "PATCH", chunks[i]);
    if (r.status != 200) {
      std::fprintf(stderr, "chunk %zu: %d %s\n", i, r.status, r.body.c_str());
      return 1;
    }
  }
  const double all = since(t0);
  std::printf("ferrydock_upload %.6f\n", all);
  // Read right after the last chunk, before the probes below.
  const benchsupport::ProcStats after = benchsupport::ReadProcStats(server.Pid());
  std::printf("ferrydock_peak_kib %ld\n", after.peak_kib);
  if (before.cpu_s >= 0 && after.cpu_s >= 0) std::printf("ferrydock_server_cpu %.6f\n", after.cpu_s - before.cpu_s);
  std::printf("ferrydock_client_encode %.6f\n", encode);
  // A status query costs one lock and one unlock commit: the store's share.
  r = exchange(c, "POST", jsonRequest("POST", "/v1/fs/files", "{\"path\":\"probe\",\"fileSize\":1}"));
  const std::string status = testsupport::FormatRequest("GET", "/v1/fs/files/chunks?fp=probe");
  std::vector<double> st;
  for (int i = 0; i < 30; ++i) {
    auto ts = Clock::now();
    exchange(c, "GET", status);
    st.push_back(since(ts));
  }
  std::sort(st.begin(), st.end());
  std::printf("ferrydock_status_median %.6f\n", st[st.size() / 2]);
  struct stat sb;
  if (::stat((root + "/files/bench.bin").c_str(), &sb) != 0 || static_cast<size_t>(sb.st_size) != total) {
    std::fprintf(stderr, "the uploaded file is missing or short\n");
    return 1;
  }
  return 0;
}

int floorWrite(const std::string& dir, size_t total, size_t chunk) {
  const std::string data = randomBytes(total);
  const std::string tmp = dir + "/floor.tmp";
  auto t0 = Clock::now();
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0660);
  if (fd < 0) return 1;
  for (size_t off = 0; off < total; off += chunk) {
    const size_t n = std::min(chunk, total - off);
    if (::pwrite(fd, data.data() + off, n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) return 1;
    if (::fdatasync(fd) != 0) return 1;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), (dir + "/floor.bin").c_str()) != 0) return 1;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(dfd);
  ::close(dfd);
  std::printf("floor_write %.6f\n", since(t0));
  return 0;
}

int put(int port, const std::string& target, size_t total) {
  const std::string data = randomBytes(total);
  testsupport::Connection c(port);
  auto t0 = Clock::now();
  auto r = c.Request("PUT", target, {{"Content-Type", "application/json"}}, data, 30000);
  if (r.status != 201 && r.status != 204) {
    std::fprintf(stderr, "put: %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  std::printf("put %.6f\n", since(t0));
  return 0;
}

// Receiving a request of the chunk's size over loopback, as the server
// does (receives into a kept buffer on the server cores, from a sender on
// the client cores), `runs` times; empty on failure.
std::vector<double> receiveTimes(const std::string& request, int runs) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof a;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &alen) != 0) {
    if (lfd >= 0) ::close(lfd);
    return {};
  }
  std::vector<double> times;
  std::thread sender([&] {
    benchsupport::PinToClientCores();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return;
    }
    for (int r = 0; r < runs; ++r) {
      char go;
      if (::recv(fd, &go, 1, MSG_WAITALL) != 1) break;  // the receiver is ready
      for (size_t done = 0; done < request.size();) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
    }
    ::close(fd);
  });
  int cfd = ::accept(lfd, nullptr, nullptr);
  std::vector<char> buf(request.size());
  for (int r = 0; r < runs && cfd >= 0; ++r) {
    auto t = Clock::now();
    if (::send(cfd, "g", 1, MSG_NOSIGNAL) != 1) break;
    size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::recv(cfd, buf.data() + got, buf.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < buf.size()) break;
    times.push_back(since(t));
  }
  if (cfd >= 0) ::close(cfd);
  ::close(lfd);
  sender.join();
  if (times.size() != static_cast<size_t>(runs)) times.clear();
  return times;
}

// The server's steps for one chunk, each on its own, median of a few runs.
int split(const std::string& dir, size_t chunk) {
  const std::string data = randomBytes(chunk);
  const std::string body = chunkBody("split.bin", data, 0);
  auto lfs = fs::local::NewLocalFS(dir, 0660, 128, 60);
  (void)lfs->Create("split.bin");
  std::vector<double> parse, bind, decode, write;
  // Into a buffer kept from one chunk to the next, as the handler does.
  std::vector<char> bytes(base64::StdDecodedMaxLen(body.size()));
  std::deque<std::string> keep;
  for (int i = 0; i < 9; ++i) {
    // The web layer's reading and member assignment, as BindJSON runs them.
    auto t = Clock::now();
    json::BindDoc doc;
    if (json::ReadBindDoc(body, doc)) return 1;
    parse.push_back(since(t));
    t = Clock::now();
    std::string_view content;
    {
      json::bind::Scope scope(doc, keep);
      for (const json::Member& m : doc.members()) {
        if (m.key == "content" && json::bind::Assign(content, *m.value, "content")) return 1;
      }
    }
    bind.push_back(since(t));
    t = Clock::now();
    auto [len, err] = base64::StdDecodeTo(content, bytes);
    decode.push_back(since(t));
    if (err) return 1;
    t = Clock::now();
    // Appended, as an upload's chunks are: pwrite + fdatasync.
    auto [n, werr] = lfs->WriteAt("split.bin", bytes.data(), len, static_cast<int64_t>(i * len));
    write.push_back(since(t));
    if (werr) return 1;
  }
  // The store's part of a chunk, as UploadChunk makes the calls: the lock,
  // the record read, the record update (a read and a write) and the unlock;
  // three commits.
  auto [kv, kerr] = filedbpvd::New(dir, 1024);
  if (kerr || kv->AddNamespace("Uploads/bench")) return 1;
  const std::string rec = R"({"realFilePath":"split.bin","size":268435456,"uploaded":0})";
  if (kv->SetStringIn("Uploads/bench", "uploadings/split", rec)) return 1;
  std::vector<double> store;
  for (int i = 0; i < 39; ++i) {
    auto t = Clock::now();
    if (kv->TryLock("bench/uploadings/split")) return 1;
    (void)kv->GetStringIn("Uploads/bench", "uploadings/split");
    (void)kv->GetStringIn("Uploads/bench", "uploadings/split");
    if (kv->SetStringIn("Uploads/bench", "uploadings/split", rec)) return 1;
    if (kv->Unlock("bench/uploadings/split")) return 1;
    if (i >= 30) store.push_back(since(t));  // once the store's file has its size
  }
  auto med = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> receive = receiveTimes(jsonRequest("PATCH", "/v1/fs/files/chunks", body), 9);
  if (receive.empty()) return 1;
  std::printf("split_receive %.6f\n", med(receive));
  std::printf("split_json_parse %.6f\n", med(parse));
  std::printf("split_json_bind %.6f\n", med(bind));
  std::printf("split_base64_decode %.6f\n", med(decode));
  std::printf("split_write_datasync %.6f\n", med(write));
  std::printf("split_store_chunk %.6f\n", med(store));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "ferrydock" && argc == 5) return ferrydock(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (mode == "floor" && argc == 5) return floorWrite(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (mode == "put" && argc == 5) return put(std::atoi(argv[2]), argv[3], std::stoul(argv[4]));
  if (mode == "split" && argc == 4) return split(argv[2], std::stoul(argv[3]));
  std::fprintf(stderr, "usage: see the comment at the top of upload_bench.cpp\n");
  return 2;
}
