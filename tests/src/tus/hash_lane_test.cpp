// HashLane: pieces reach the digest in the order given, a wait returns only
// once the pieces it names are done, and the lane's end hashes what was
// still queued.
#include "src/tus/hash_lane.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The offsets the lane handed on, with a gate that holds the lane's thread
// before a chosen piece.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> at;
  int64_t hold_at = -1;  // the lane waits before this offset while set
  void add(int64_t a) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return a != hold_at; });
    at.push_back(a);
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(mu);
      hold_at = -1;
    }
    cv.notify_all();
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return at.size();
  }
};

TEST(HashLane, InOrderAndWaitsForWhatItNames) {
  Seen seen;
  seen.hold_at = 5;
  const char data[8] = {};
  tus::HashLane lane([&](const char*, size_t n, int64_t at, void*) {
    EXPECT_EQ(n, 8u);
    seen.add(at);
  });
  for (int64_t i = 0; i < 10; ++i) lane.Give(data, sizeof data, i, nullptr);
  // The pieces before the gate are done; the gated one and those after it
  // wait, however many were given.
  lane.WaitHashed(5);
  EXPECT_EQ(seen.count(), 5u);
  seen.release();
  lane.WaitHashed(7);
  EXPECT_GE(seen.count(), 7u);
  lane.WaitAll();
  std::vector<int64_t> want;
  for (int64_t i = 0; i < 10; ++i) want.push_back(i);
  EXPECT_EQ(seen.at, want);
}

TEST(HashLane, TheEndHashesWhatIsQueued) {
  Seen seen;
  seen.hold_at = 0;
  const char data[1] = {};
  {
    tus::HashLane lane([&](const char*, size_t, int64_t at, void*) { seen.add(at); });
    for (int64_t i = 0; i < 50; ++i) lane.Give(data, sizeof data, i, nullptr);
    seen.release();
  }
  EXPECT_EQ(seen.count(), 50u);
  // A lane given nothing ends at once.
  { tus::HashLane idle([&](const char*, size_t, int64_t, void*) { ADD_FAILURE() << "nothing was given"; }); }
}

}  // namespace
