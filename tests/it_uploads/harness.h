// Starts the real ferrydock binary on a free loopback port over a given
// storage root, and talks HTTP/1.1 to it over plain sockets (keep-alive).
// What is left here serves bench/upload; the tests use tests/support.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

// Runs a server process over a given storage root and speaks HTTP/1.1 to it through blocking
// sockets. Constructing a Server makes a work directory and picks a port; Start writes the
// configuration there, spawns the binary named by FERRYDOCK_BIN and probes it through new Conn
// objects until the health route answers. A Conn handles one request at a time and keeps bytes it
// has received but not used in a buffer for the next read. The process writes its output to files
// in the work directory, which is removed after the process has been killed.
extern char** environ;

namespace it {

namespace stdfs = std::filesystem;

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces what the file held. The stream is closed on return, so the data can be read straight
// afterwards.
inline void writeFile(const std::string& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string makeTempDir(const char* tag) {
  // mkdtemp replaces the X characters in place, which is why it is given the string's own buffer.
  // The caller has to remove the directory.
  std::string tmpl = (stdfs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return tmpl;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The number is
// known to be free only at this moment, as closing the socket gives it up.
inline int freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Status 0 stands for no usable reply.
struct Response {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One keep-alive connection.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    // Limits a blocking send or receive to 30 seconds, so a silent server makes the call fail
    // instead of hanging the caller.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Sends small pieces at once instead of holding them back until earlier data is acknowledged.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A failed connect is only recorded; callers learn of it through ok().
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return ok_; }

  // Sends one request; returns status 0 when the connection failed.
  Response Do(const std::string& method, const std::string& target, const std::string& body = "",
              const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // These methods state a length even for an empty body, so the server knows that nothing
    // follows.
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n";
    req += body;
    Response r;
    if (!sendAll(req)) return r;
    // A reply cut off midway also counts as failed, though headers or part of the body may already
    // be in r.
    if (!readResponse(method, r)) r.status = 0;
    return r;
  }

 private:
  bool sendAll(const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
      // closed by the peer into an error instead of a SIGPIPE.
      ssize_t n = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // False covers a closed connection, an error and a timeout alike.
  bool fill() {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
  // Hands out the line without its CRLF and leaves what follows in the buffer.
  bool readLine(std::string& line) {
    for (;;) {
      auto pos = in_.find("\r\n");
      if (pos != std::string::npos) {
        line = in_.substr(0, pos);
        in_.erase(0, pos + 2);
        return true;
      }
      if (!fill()) return false;
    }
  }
  // Appends to out, so that successive chunks build up one body.
  bool readN(size_t n, std::string& out) {
    while (in_.size() < n) {
      if (!fill()) return false;
    }
    out.append(in_, 0, n);
    in_.erase(0, n);
    return true;
  }
  bool readResponse(const std::string& method, Response& r) {
    std::string line;
    if (!readLine(line)) return false;
    // "HTTP/1.1 200" is 12 characters long, and its status digits start at index 9.
    if (line.size() < 12) return false;
    r.status = std::atoi(line.c_str() + 9);
    for (;;) {
      if (!readLine(line)) return false;
      if (line.empty()) break;
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string k = line.substr(0, colon);
      // tolower is undefined for negative values, which a plain char may hold.
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers[k] = v;
    }
    // These replies carry no body even if they state a length; waiting for one would block until
    // the timeout.
    if (method == "HEAD" || r.status == 304 || r.status == 204 || r.status < 200) return true;
    if (r.headers.count("transfer-encoding")) {
      for (;;) {
        if (!readLine(line)) return false;
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
        // character.
        size_t n = std::strtoul(line.c_str(), nullptr, 16);
        if (n == 0) {
          // Takes the blank line after the last chunk, which would otherwise be read as the start
          // of the next reply.
          readLine(line);
          return true;
        }
        if (!readN(n, r.body)) return false;
        readLine(line);
      }
    }
    // With neither header, the body is whatever arrives until receiving stops.
    if (r.headers.count("content-length")) return readN(std::stoul(r.headers["content-length"]), r.body);
    while (fill()) {
    }
    r.body = in_;
    in_.clear();
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string in_;
};

// The server process over one storage root, authentication off.
class Server {
 public:
  explicit Server(std::string root) : root_(std::move(root)) {
    work_ = makeTempDir("it-work");
    port_ = freePort();
  }
  // The process goes first, so that it no longer writes into the directory being removed. The
  // storage root belongs to the caller and stays.
  ~Server() {
    Kill(SIGKILL);
    std::error_code ec;
    stdfs::remove_all(work_, ec);
  }

  int port() const { return port_; }
  const std::string& root() const { return root_; }
  std::string Stdout() const { return readFile(work_ + "/stdout"); }
  std::string Stderr() const { return readFile(work_ + "/stderr"); }

  // Starts and waits until the health probe answers. Returns "" or why not.
  std::string Start() {
    boost::json::object cfg{
        {"fs", boost::json::object{{"root", root_}}},
        {"server", boost::json::object{{"host", "127.0.0.1"}, {"port", port_}, {"readTimeout", 20000}}},
        {"users", boost::json::object{{"enableAuth", false}}},
    };
    writeFile(work_ + "/cfg.json", boost::json::serialize(cfg));
    const char* bin = std::getenv("FERRYDOCK_BIN");
    if (bin == nullptr) return "FERRYDOCK_BIN is not set";
    std::vector<std::string> args = {bin, "-c", work_ + "/cfg.json"};
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay unchanged until the process is
    // spawned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      // The first prefix has no equals sign, so it also covers DEFAULTADMINPWD. Dropping inherited
      // values leaves the ones added below as the only ones.
      if (kv.rfind("DEFAULTADMIN", 0) == 0 || kv.rfind("TOKENSECRET=", 0) == 0) continue;
      env_store.push_back(kv);
    }
    env_store.push_back("DEFAULTADMIN=admin");
    env_store.push_back("DEFAULTADMINPWD=it-uploads-pwd");
    env_store.push_back("TOKENSECRET=it-uploads-secret");
    std::vector<char*> envp;
    // Pointers are taken only once the list is complete, because a growing vector moves its
    // strings.
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (work_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (work_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, work_.c_str());
    int rc = posix_spawn(&pid_, bin, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns the error number rather than setting errno.
    if (rc != 0) return std::string("spawn: ") + std::strerror(rc);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Notices an early exit without blocking. The call has also reaped the process, so pid_ is
      // cleared to keep Kill from signalling a number that may be in use again.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "server exited at start-up: " + Stderr();
      }
      Conn c(port_);
      if (c.ok() && c.Do("OPTIONS", "/v1/settings/health").status == 200) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "server did not answer the health probe: " + Stderr();
  }

  // Does nothing when no process is running. It waits for the process to end, so a signal that
  // does not end it would block here.
  void Kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  std::string root_;
  std::string work_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace it
