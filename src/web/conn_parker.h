// ConnParker: holds the kept-alive connections that have gone quiet between
// requests, so that an idle connection costs its socket and a few dozen
// bytes instead of a thread with its stack and input buffer. One epoll
// thread watches them all: a connection whose next request arrives is handed
// back (to a new thread of its own), one whose idle time runs out is closed,
// as it would have been by its own thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/base/unique_fd.h"
#include "src/web/conn_io.h"

namespace web {

// How long a connection waits for its next request on its own thread
// before it goes to the parker: long enough that a client sending requests
// in a row keeps its thread, short enough that a browser's idle connections
// cost no threads.
constexpr int64_t kParkAfterMs = 1000;

// A quiet connection, as its thread left it: no input pending.
struct ParkedConn {
  base::UniqueFd fd;
  std::string peer;
  // No request has been read on it yet; its first request's deadline counts
  // from `since`, the accept.
  bool first = false;
  // When the wait for the next request began.
  Clock::time_point since;
};

class ConnParker {
 public:
  // Takes back a connection whose next request has arrived (or whose peer
  // has gone: the taker finds out by reading); closes it when it cannot
  // take it. Runs on the parker's thread, so it must not block.
  using Resume = std::function<void(ParkedConn)>;

  explicit ConnParker(Resume resume);
  // Stop()s.
  ~ConnParker();
  ConnParker(const ConnParker&) = delete;
  ConnParker& operator=(const ConnParker&) = delete;

  // Watches `c` until input arrives or `deadline` passes (kNoDeadline: no
  // limit); takes `c.fd` only when it returns true. False once stopped, or
  // when the watch cannot be set up (no thread, no epoll): the caller keeps
  // waiting itself.
  bool Park(ParkedConn& c, Clock::time_point deadline);
  // Closes every connection held and ends the thread; Park is refused from
  // here on.
  void Stop();
  // Connections held right now.
  size_t Held() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace web
