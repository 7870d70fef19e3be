// TestServer runs the real ferrydock binary ($FERRYDOCK_BIN) for
// integration tests, in a fresh temporary layout:
//
//   TMP/root     working directory = storage root
//   TMP/public   the client files (../public as the server sees it)
//   TMP/stdout.log, TMP/stderr.log   what the process wrote
//   TMP/config.json   the test's configuration file, when it gives one
//
// It picks a free loopback port, passes "--host 127.0.0.1 -p PORT" before
// the test's own arguments, and waits until the port accepts connections.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_dir.h"

namespace testsupport {

struct ServerOptions {
  // Extra command-line arguments, after the host and port.
  std::vector<std::string> args;
  // A configuration file's text: when set, written to TMP/config.json and
  // passed as "-c TMP/config.json" before `args`.
  std::string config;
  // Environment additions; TOKENSECRET, DEFAULTADMIN and DEFAULTADMINPWD
  // are removed from the inherited environment unless set here.
  std::vector<std::pair<std::string, std::string>> env;
  // Pass "--host 127.0.0.1 -p PORT" (off for tests of the command line).
  bool pass_listen_args = true;
  // Fill TMP/public with a copy of the repository's public/ (or make it a
  // link to it).
  bool copy_public = false;
  bool link_public = false;
  // Written to the server's standard input right after the start; stdin
  // stays open until CloseStdin() unless close_stdin is set.
  std::string stdin_data;
  bool close_stdin = false;
  // Wait for the port (off when the process is expected to stop early).
  bool wait_ready = true;
  int start_timeout_ms = 15000;
};

class TestServer {
 public:
  TestServer();
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts the binary; false (with the reason in LastError()) when it did
  // not come up.
  bool Start(const ServerOptions& opts = {});
  // Stops with `sig` and waits up to timeout_ms; returns the wait status.
  std::optional<int> Stop(int sig = 15, int timeout_ms = 10000);
  std::optional<int> Kill() { return Stop(9); }
  // Stops (SIGTERM) and starts again on the same root with the same
  // options and port.
  bool Restart();
  // The exit status once the process ended by itself within timeout_ms
  // (the wait status is decoded: exit code, or 128+signal).
  std::optional<int> WaitExit(int timeout_ms);
  bool Running();

  void WriteStdin(const std::string& data);
  void CloseStdin();

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }
  const std::string& TmpDir() const { return tmp_; }
  std::string Root() const { return tmp_ + "/root"; }
  std::string PublicDir() const { return tmp_ + "/public"; }
  std::string ConfigPath() const { return tmp_ + "/config.json"; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output (or error) contains `text`.
  bool WaitForStdout(const std::string& text, int timeout_ms = 5000) const;
  bool WaitForStderr(const std::string& text, int timeout_ms = 5000) const;
  const std::string& LastError() const { return error_; }
  // The running process's threads and open descriptors (-1 when it is not
  // running).
  int ThreadCount() const { return CountEntries("/proc/" + std::to_string(pid_) + "/task"); }
  int FdCount() const { return CountEntries("/proc/" + std::to_string(pid_) + "/fd"); }

  Response Request(const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = "", int timeout_ms = 10000) const {
    return testsupport::Request(port_, method, target, headers, body, timeout_ms);
  }

  // The binary and the repository as the test runner gives them.
  static std::string BinPath();
  static std::string SourceDir();

 private:
  bool Spawn();
  TempDir dir_;
  std::string tmp_;
  ServerOptions opts_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  std::string error_;
};

// Runs the binary to its end (for the command line: help, bad options)
// in a fresh layout, with a time limit.
struct RunResult {
  int exit_code = -1;  // 128+signal when killed
  std::string out;
  std::string err;
  bool timed_out = false;
};
RunResult RunBinary(const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::string& stdin_data = "", int timeout_ms = 10000);

}  // namespace testsupport
