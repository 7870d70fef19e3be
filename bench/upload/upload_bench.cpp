// Upload throughput: ferrydock's chunked upload over one keep-alive
// connection, beside the durable-write floor of the same disk and a plain
// HTTP PUT to a peer server; plus the time split of one chunk.
//
//   upload_bench ferrydock ROOT TOTAL CHUNK      (starts $FERRYDOCK_BIN)
//   upload_bench floor DIR TOTAL CHUNK
//   upload_bench put PORT TARGET TOTAL
//   upload_bench split DIR CHUNK
// Each prints "name seconds" lines.
#include <dirent.h>
#include <sched.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <sys/socket.h>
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

#include "src/base64/base64.h"
#include "src/fs/local/fs.h"
#include "src/kvstore/filedbpvd/provider.h"
#include "src/web/context.h"
#include "src/web/json.h"
#include "tests/it_uploads/harness.h"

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

// One keep-alive connection that sends requests prepared in full
// beforehand, so that the timed loop holds only the transfer and the
// server's work.
class RawConn {
 public:
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  static std::string Request(const std::string& method, const std::string& target, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    req += body;
    return req;
  }

  // Sends one prepared request and reads its reply (Content-Length framed).
  it::Response Do(const std::string& raw) {
    it::Response r;
    if (fd_ < 0) return r;
    size_t done = 0;
    while (done < raw.size()) {
      ssize_t n = ::send(fd_, raw.data() + done, raw.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return r;
      done += static_cast<size_t>(n);
    }
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return r;
    }
    const std::string head = in_.substr(0, head_end);
    in_.erase(0, head_end + 4);
    if (head.size() < 12) return r;
    size_t len = 0;
    for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
      static const char kCL[] = "content-length:";
      if (head.size() - pos - 2 < sizeof kCL - 1) break;
      if (::strncasecmp(head.c_str() + pos + 2, kCL, sizeof kCL - 1) == 0) {
        len = std::strtoul(head.c_str() + pos + 2 + sizeof kCL - 1, nullptr, 10);
      }
    }
    while (in_.size() < len) {
      if (!fill()) return r;
    }
    r.body = in_.substr(0, len);
    in_.erase(0, len);
    r.status = std::atoi(head.c_str() + 9);
    return r;
  }

 private:
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
};

struct ServerStats {
  long peak_kib = -1;   // VmHWM
  double cpu_s = -1;    // user + system time so far
};

// Of our child ferrydock process (the harness starts the server as our
// direct child); -1s when none is found.
ServerStats serverStats() {
  const std::string self = std::to_string(::getpid());
  DIR* d = ::opendir("/proc");
  ServerStats out;
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    FILE* f = std::fopen((dir + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char line[512];
    size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    line[n] = 0;
    // pid (comm) state ppid ...; comm may hold spaces, so parse after ')'.
    const char* close = std::strrchr(line, ')');
    const char* open = std::strchr(line, '(');
    if (close == nullptr || open == nullptr) continue;
    if (std::string(open + 1, close) != "ferrydock") continue;
    char state;
    long ppid = 0;
    if (std::sscanf(close + 1, " %c %ld", &state, &ppid) != 2 || std::to_string(ppid) != self) continue;
    // Fields 14 and 15 (utime, stime) in clock ticks; ours start at field 3.
    unsigned long long ut = 0, stt = 0;
    if (std::sscanf(close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stt) == 2) {
      out.cpu_s = static_cast<double>(ut + stt) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    FILE* st = std::fopen((dir + "/status").c_str(), "r");
    if (st == nullptr) continue;
    while (std::fgets(line, sizeof line, st) != nullptr) {
      if (std::strncmp(line, "VmHWM:", 6) == 0) out.peak_kib = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(st);
    break;
  }
  ::closedir(d);
  return out;
}

// Cores 2-5, the benchmarks' client cores, where this machine has them.
void pinToClientCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int c = 2; c <= 5 && c < n; ++c) CPU_SET(c, &set);
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

int ferrydock(const std::string& root, size_t total, size_t chunk) {
  it::Server server(root);
  if (std::string err = server.Start(); !err.empty()) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const std::string data = randomBytes(total);
  // Every chunk's request is built before the clock starts: the client's
  // base64 and JSON work is not the server's and must not count in its rate.
  auto te = Clock::now();
  std::vector<std::string> chunks;
  for (size_t off = 0; off < total; off += chunk) {
    chunks.push_back(RawConn::Request(
        "PATCH", "/v1/fs/files/chunks",
        chunkBody("bench.bin", data.substr(off, chunk), static_cast<int64_t>(off))));
  }
  const double encode = since(te);
  // The server keeps the cores it was started on (run.sh gives the server's);
  // this client moves to the client cores.
  pinToClientCores();
  RawConn c(server.port());
  const ServerStats before = serverStats();
  auto t0 = Clock::now();
  auto r = c.Do(RawConn::Request("POST", "/v1/fs/files",
                                 "{\"path\":\"bench.bin\",\"fileSize\":" + std::to_string(total) + "}"));
  if (r.status != 200) {
    std::fprintf(stderr, "create: %d %s\n", r.status, r.body.c_str());
    return 1;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    r = c.Do(chunks[i]);
    if (r.status != 200) {
      std::fprintf(stderr, "chunk %zu: %d %s\n", i, r.status, r.body.c_str());
      return 1;
    }
  }
  const double all = since(t0);
  std::printf("ferrydock_upload %.6f\n", all);
  // Read right after the last chunk, before the probes below.
  const ServerStats after = serverStats();
  std::printf("ferrydock_peak_kib %ld\n", after.peak_kib);
  if (before.cpu_s >= 0 && after.cpu_s >= 0) std::printf("ferrydock_server_cpu %.6f\n", after.cpu_s - before.cpu_s);
  std::printf("ferrydock_client_encode %.6f\n", encode);
  // A status query costs one lock and one unlock commit: the store's share.
  r = c.Do(RawConn::Request("POST", "/v1/fs/files", "{\"path\":\"probe\",\"fileSize\":1}"));
  const std::string status = "GET /v1/fs/files/chunks?fp=probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<double> st;
  for (int i = 0; i < 30; ++i) {
    auto ts = Clock::now();
    c.Do(status);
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
  it::Conn c(port);
  auto t0 = Clock::now();
  auto r = c.Do("PUT", target, data);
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
    pinToClientCores();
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
    web::BindDoc doc;
    if (web::ReadBindDoc(body, doc)) return 1;
    parse.push_back(since(t));
    t = Clock::now();
    std::string_view content;
    {
      web::json_bind::Scope scope(doc, keep);
      if (web::json_bind::Assign(content, doc.value().as_object().at("content"), "content")) return 1;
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
  std::vector<double> receive = receiveTimes(RawConn::Request("PATCH", "/v1/fs/files/chunks", body), 9);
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
