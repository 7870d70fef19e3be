// A memory of the names below a client-file root that name no file, so that
// the requests which only pass through the client-file handler (every API
// call) do not look on disk each time. inotify keeps it current: any change
// in the tree forgets everything remembered as soon as the watcher thread
// has read it. Until then (the time the thread takes to get a processor;
// it runs ahead of the connection threads where the system allows) a
// request may still be answered from the memory. Asking the kernel for
// waiting changes on every lookup would close that gap but costs as much
// as the lookup on disk it saves. Whenever the tree cannot be watched
// completely (symbolic links, an overflowing event queue, the root moved
// or missing, too many folders) the memory turns itself off for good and
// every lookup goes to the disk again.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace web {

class MissingNames {
 public:
  // Starts watching `root` and every folder below it.
  explicit MissingNames(std::string root, size_t max_dirs = 4096);
  ~MissingNames();
  MissingNames(const MissingNames&) = delete;
  MissingNames& operator=(const MissingNames&) = delete;

  // Whether answers are remembered at all (false once turned off).
  bool Enabled() const { return !off_.load(std::memory_order_acquire); }

  // Taken before a lookup on disk; 0 means that its answer must not be
  // remembered.
  uint64_t Ticket() const;
  // Whether `name` was found missing since the last change in the tree.
  bool KnownMissing(std::string_view name) const;
  // Remembers `name` as missing, as found by a lookup that began at
  // `ticket`.
  void RememberMissing(std::string_view name, uint64_t ticket) const;

  // Names longer than this are looked up every time.
  static constexpr size_t kMaxName = 256;

 private:
  void Run();
  void TurnOff();
  bool WatchTree(const std::string& dir);
  bool WatchDir(const std::string& dir);

  struct State;
  std::string root_;
  size_t max_dirs_;
  uint64_t id_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  // Even: stable; odd: changes are being read. Starts at 2.
  std::atomic<uint64_t> gen_{2};
  std::atomic<bool> off_{true};
  State* state_ = nullptr;  // the watcher thread's own
  std::thread watcher_;
};

}  // namespace web
