// WaitSet: the kept-alive connections waiting for their next request, in
// one epoll set shared by the server's worker threads. A worker that has
// written a reply puts its connection here and asks the set for the next
// connection of any client whose request has arrived, so under load it
// goes on without sleeping, and a quiet connection holds no thread. The
// set closes a connection whose idle time runs out, and has a connection
// that has waited a while give back its buffers.
#pragma once

#include <cstdint>
#include <memory>

#include "src/web/conn_io.h"

namespace web {

// How long a connection waits before it gives back its input buffer and
// field arena: long enough that a client sending requests in a row keeps
// them, short enough that idle connections cost little.
constexpr int64_t kTrimAfterMs = 1000;

// A connection as the set holds it; the server's connection state derives
// from it. Destroying it closes the connection.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // The socket watched for the next request.
  virtual int Fd() const = 0;
  // Gives back the memory that only a request under way needs; called
  // once the connection has waited kTrimAfterMs, on the set's timer thread,
  // while no worker has it.
  virtual void Trim() = 0;

 private:
  friend class WaitSet;
  bool in_epoll_ = false;  // added to the set's epoll once (later: re-armed)
};

class WaitSet {
 public:
  // Errors: none reported; without an epoll every Wait is refused.
  WaitSet();
  // Stop()s.
  ~WaitSet();
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  // Watches `w` until its next input arrives (Next hands it out) or
  // `deadline` passes (it is closed; kNoDeadline: no limit). The caller
  // must have no input of it buffered. Takes `w` only when it returns
  // true; false once stopped or when the socket cannot be watched.
  bool Wait(std::unique_ptr<Waiter>& w, Clock::time_point deadline);

  // Starts the timer thread now instead of with the first Wait, so that a
  // server's threads are all there once it has taken a connection.
  void Start();

  enum class Got { kConn, kTimeout, kStopped, kNothing };
  // Waits up to `timeout_ms` (-1: no limit) for a connection whose input
  // has arrived (or whose peer has gone: the taker finds out by reading)
  // and hands it to the caller in `out` (kConn). kNothing: a wake-up for a
  // connection that was closed meanwhile; ask again.
  Got Next(int timeout_ms, std::unique_ptr<Waiter>& out);

  // Closes every connection held, refuses Wait from here on, and makes
  // every Next return kStopped.
  void Stop();
  bool Stopped() const;
  // Connections held right now.
  size_t Held() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace web
