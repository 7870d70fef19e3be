#include "tests/support/test_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;
namespace fsys = std::filesystem;

// Follows the shell's convention: exit code 3 gives 3, and death by SIGKILL gives 128 + 9 = 137.
int Decode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> BuildEnv(const std::vector<std::pair<std::string, std::string>>& add) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    if (key == "TOKENSECRET" || key == "DEFAULTADMIN" || key == "DEFAULTADMINPWD") continue;
    bool overridden = false;
    // An inherited variable that the test also sets is dropped here, so the child never gets two
    // entries for one name.
    for (const auto& [k, v] : add) overridden = overridden || k == key;
    if (!overridden) env.push_back(kv);
  }
  for (const auto& [k, v] : add) env.push_back(k + "=" + v);
  return env;
}

// The pointers borrow from v, so v must stay alive and unchanged until execve has used them. The
// closing null is how execve finds the end of the list.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Polls until the file holds `text`.
bool WaitForFile(const std::string& path, const std::string& text, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (ReadFile(path).find(text) != std::string::npos) return true;
    // The deadline is tested after the read, so even a timeout of 0 looks at the file once.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool PortAccepts(int port) {
  Connection c(port);
  return c.Connected();
}

}  // namespace

std::string TestServer::BinPath() {
  const char* b = std::getenv("FERRYDOCK_BIN");
  return b != nullptr ? b : "ferrydock";
}

std::string TestServer::SourceDir() {
  const char* s = std::getenv("FERRYDOCK_SOURCE_DIR");
  return s != nullptr ? s : ".";
}

TestServer::TestServer() : tmp_(dir_.Path()) { fsys::create_directories(Root()); }

TestServer::~TestServer() {
  if (pid_ > 0) Stop(SIGKILL, 5000);
  CloseStdin();
}

bool TestServer::Start(const ServerOptions& opts) {
  opts_ = opts;
  std::error_code ec;
  if (opts_.link_public) {
    // A symlink can't be created over an existing name, so an earlier directory or link goes
    // first; remove_all deletes a link itself, not its target. The target is made absolute because
    // a relative link would resolve from the temporary directory.
    fsys::remove_all(PublicDir(), ec);
    fsys::create_directory_symlink(fsys::absolute(SourceDir() + "/public"), PublicDir(), ec);
  } else {
    fsys::create_directories(PublicDir(), ec);
    if (opts_.copy_public) {
      fsys::copy(SourceDir() + "/public", PublicDir(),
                 fsys::copy_options::recursive | fsys::copy_options::overwrite_existing, ec);
    }
  }
  if (!opts_.config.empty()) WriteFile(ConfigPath(), opts_.config);
  // Chosen here and not in Spawn, so that Restart comes back on the same port.
  port_ = FreePort();
  return Spawn();
}

bool TestServer::Spawn() {
  error_.clear();
  exit_status_.reset();
  std::vector<std::string> args{BinPath()};
  if (opts_.pass_listen_args) {
    args.insert(args.end(), {"--host", "127.0.0.1", "-p", std::to_string(port_)});
  }
  if (!opts_.config.empty()) args.insert(args.end(), {"-c", ConfigPath()});
  args.insert(args.end(), opts_.args.begin(), opts_.args.end());
  std::vector<std::string> env = BuildEnv(opts_.env);
  // Built once both vectors are complete, since a later insertion could move the strings, and
  // before the fork, so the child need not allocate memory.
  auto argv = CStrings(args);
  auto envp = CStrings(env);
  int in[2];
  // Close-on-exec keeps the pipe's write end out of the server; otherwise it would hold its own
  // input open and never see end of file. The dup2 copies on 0, 1 and 2 don't inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  std::string out_path = tmp_ + "/stdout.log", err_path = tmp_ + "/stderr.log";
  // Appending keeps the output of earlier runs, so after Restart a wait for some text can match
  // what the previous process wrote.
  int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string root = Root();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers copied from the test process. The parent
    // sees a failed chdir or execve as exit status 127.
    if (::chdir(root.c_str()) != 0) _exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out);
  ::close(err);
  if (pid < 0) {
    ::close(in[1]);
    error_ = "fork failed";
    return false;
  }
  pid_ = pid;
  stdin_fd_ = in[1];
  // Input is sent before the readiness wait, so a server that reads it during startup can get as
  // far as listening.
  if (!opts_.stdin_data.empty()) WriteStdin(opts_.stdin_data);
  if (opts_.close_stdin) CloseStdin();
  if (!opts_.wait_ready) return true;
  auto deadline = Clock::now() + std::chrono::milliseconds(opts_.start_timeout_ms);
  while (Clock::now() < deadline) {
    if (PortAccepts(port_)) return true;
    // A child that died early ends the wait at once, with its status and stderr as the reason.
    if (!Running()) {
      error_ = "server exited with " + std::to_string(exit_status_.value_or(-1)) + "; stderr: " + Stderr();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The child is left running here; Stop or the destructor ends it.
  error_ = "server did not accept connections in time; stderr: " + Stderr();
  return false;
}

// More than a query: it reaps a finished child. waitpid can deliver the status just once, so it is
// saved, and pid_ is cleared so that no later signal hits a reused process id.
bool TestServer::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = Decode(status);
    pid_ = -1;
    return false;
  }
  return true;
}

std::optional<int> TestServer::WaitExit(int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Running()) {
    // Nothing returned means still running, or that no child was ever started.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_status_;
}

std::optional<int> TestServer::Stop(int sig, int timeout_ms) {
  if (pid_ > 0) ::kill(pid_, sig);
  auto st = WaitExit(timeout_ms);
  // A child that ignores sig is killed, and the result is then normally 137. If it had already
  // ended, the status saved earlier is returned.
  if (!st && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    st = WaitExit(5000);
  }
  CloseStdin();
  return st;
}

bool TestServer::Restart() {
  Stop(SIGTERM);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // The old listener may linger for a moment.
  while (PortAccepts(port_) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ServerOptions o = opts_;
  // Spawn rather than Start: the files under the temporary directory and the port stay as they
  // are.
  return Spawn();
}

void TestServer::WriteStdin(const std::string& data) {
  if (stdin_fd_ < 0) return;
  const char* p = data.data();
  size_t n = data.size();
  while (n > 0) {
    ssize_t w = ::write(stdin_fd_, p, n);
    // write may take only part of the data, so the loop advances by what was accepted. An
    // interrupted call is repeated; any other error drops the rest silently.
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void TestServer::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // The -1 makes a second call harmless and turns later WriteStdin calls into no-ops.
  stdin_fd_ = -1;
}

std::string TestServer::Stdout() const { return ReadFile(tmp_ + "/stdout.log"); }
std::string TestServer::Stderr() const { return ReadFile(tmp_ + "/stderr.log"); }

bool TestServer::WaitForStdout(const std::string& text, int timeout_ms) const {
  return WaitForFile(tmp_ + "/stdout.log", text, timeout_ms);
}

bool TestServer::WaitForStderr(const std::string& text, int timeout_ms) const {
  return WaitForFile(tmp_ + "/stderr.log", text, timeout_ms);
}

RunResult RunBinary(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env,
                    const std::string& stdin_data, int timeout_ms) {
  TestServer s;
  ServerOptions o;
  o.args = args;
  o.env = env;
  // The command line under test is passed alone, no port is awaited, and closed input gives a
  // reading process its end of file.
  o.pass_listen_args = false;
  o.wait_ready = false;
  o.stdin_data = stdin_data;
  o.close_stdin = true;
  RunResult r;
  if (!s.Start(o)) {
    r.err = s.LastError();
    return r;
  }
  auto st = s.WaitExit(timeout_ms);
  if (!st) {
    r.timed_out = true;
    // Killing also reaps, so the output read below is complete.
    st = s.Kill();
  }
  r.exit_code = st.value_or(-1);
  r.out = s.Stdout();
  r.err = s.Stderr();
  return r;
}

}  // namespace testsupport
