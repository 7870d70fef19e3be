// HashLane: a thread of one upload's requests that runs the digests over
// the pieces of their bodies, in the order they are given, while a request
// reads and writes the next pieces (and, between requests, while the reply
// goes out and the next body comes in). Pieces wait in a queue, so the
// thread goes from one to the next without waiting for the request, and
// hashing costs the upload time only where it is the slowest part.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tus {

class HashLane {
 public:
  // `tag` is the one given with the piece (the request's own digest).
  using Fn = std::function<void(const char* data, size_t n, int64_t at, void* tag)>;

  // Starts the thread, which calls fn for each piece given. fn throws
  // only for a fault (checksums::Hasher's), which ends the process.
  explicit HashLane(Fn fn);
  // Waits until every piece given is hashed, then ends the thread.
  ~HashLane();
  HashLane(const HashLane&) = delete;
  HashLane& operator=(const HashLane&) = delete;

  // Queues `n` bytes at `data` (offset `at` of the upload); they must stay
  // as they are until WaitHashed counts them. No errors.
  void Give(const char* data, size_t n, int64_t at, void* tag);
  // Returns once the first `count` pieces given are hashed.
  void WaitHashed(uint64_t count);
  // Returns once every piece given is hashed.
  void WaitAll();

 private:
  struct Piece {
    const char* data;
    size_t n;
    int64_t at;
    void* tag;
  };
  void run();

  Fn fn_;
  std::mutex mu_;
  std::condition_variable cv_;  // a piece queued, one hashed, or the end
  std::deque<Piece> queue_;
  uint64_t given_ = 0;
  uint64_t hashed_ = 0;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is set up
};

}  // namespace tus
