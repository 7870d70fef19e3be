// The login throttle on a test clock: allowances, doubling lockouts and
// their cap, the window, the total over unknown clients, known clients,
// parallel attempts and the bounds on its memory.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/handlers/singleuserhdr/login_throttle.h"

namespace {

using singleuserhdr::LoginClientKey;
using singleuserhdr::LoginThrottle;

constexpr LoginThrottle::Limits kClient{3, 1000, 8000, 60000};
constexpr LoginThrottle::Limits kTotal{10, 500, 4000, 60000};

struct Fixture {
  explicit Fixture(LoginThrottle::Limits total = kTotal) : t(kClient, total, 100, 4, [this] { return now; }) {}
  int64_t now = 1'000'000;
  LoginThrottle t;

  // One attempt with a wrong password; the lockout it leaves (0: none),
  // or -1 when it was refused.
  int64_t fail(const std::string& client) {
    LoginThrottle::Attempt a = t.Admit(client);
    if (!a.Admitted()) return -1;
    a.Failed();
    return t.LockedFor(client);
  }
  bool succeed(const std::string& client) {
    LoginThrottle::Attempt a = t.Admit(client);
    if (!a.Admitted()) return false;
    a.Succeeded();
    return true;
  }
};

TEST(LoginThrottle, LockoutsDoubleUpToTheCapAndRefuseMeanwhile) {
  Fixture f;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.fail("a"), 0) << "free failure " << i;
  const int64_t want[] = {1000, 2000, 4000, 8000, 8000, 8000};
  for (int64_t lock : want) {
    EXPECT_EQ(f.fail("a"), lock);
    // Refused while it lasts, up to its last millisecond, and with the time
    // that is left.
    f.now += lock - 1;
    LoginThrottle::Attempt refused = f.t.Admit("a");
    EXPECT_FALSE(refused.Admitted());
    EXPECT_EQ(refused.RetryAfterMs(), 1);
    f.now += 1;
  }
  // (Had the refused attempts counted, each lockout would have been
  // longer than the one before by more than twice.)
  EXPECT_EQ(f.fail("a"), 8000) << "held at the cap";
}

TEST(LoginThrottle, FailuresAreForgottenAfterTheWindow) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.fail("a");
  f.now += kClient.windowMs - 1;
  EXPECT_EQ(f.fail("a"), 1000) << "still within the window of the last failure";
  f.now += kClient.windowMs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.fail("a"), 0) << "a fresh allowance " << i;
  EXPECT_EQ(f.fail("a"), 1000) << "and lockouts start small again";
}

TEST(LoginThrottle, TheRightPasswordClearsTheRecordAndMakesTheClientKnown) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.fail("a");
  ASSERT_EQ(f.t.LockedFor("a"), 1000);
  EXPECT_FALSE(f.succeed("a")) << "locked out: not even the right password is looked at";
  f.now += 1000;
  EXPECT_FALSE(f.t.IsKnown("a"));
  EXPECT_TRUE(f.succeed("a"));
  EXPECT_TRUE(f.t.IsKnown("a"));
  EXPECT_EQ(f.t.Clients(), 0u) << "nothing is kept of a client that got in";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.fail("a"), 0);
  EXPECT_EQ(f.fail("a"), 1000);
}

TEST(LoginThrottle, ClientsAreCountedApart) {
  Fixture f;
  for (int i = 0; i < 4; ++i) f.fail("a");
  EXPECT_GT(f.t.LockedFor("a"), 0);
  EXPECT_EQ(f.t.LockedFor("b"), 0);
  EXPECT_EQ(f.fail("b"), 0);
  EXPECT_TRUE(f.succeed("c"));
}

TEST(LoginThrottle, TheTotalLocksOutUnknownClientsButNotKnownOnes) {
  Fixture f;
  ASSERT_TRUE(f.succeed("admin"));
  // Two failures from each of many clients: none is locked out by its own
  // count, but the total is.
  int n = 0;
  for (; n < 100 && f.t.LockedFor("fresh") == 0; ++n) f.fail("guesser" + std::to_string(n / 2));
  EXPECT_EQ(n, kTotal.freeFailures + 1);
  EXPECT_EQ(f.t.LockedFor("fresh"), kTotal.firstMs);
  EXPECT_FALSE(f.succeed("fresh"));
  EXPECT_EQ(f.t.LockedFor("admin"), 0);
  EXPECT_TRUE(f.succeed("admin"));
  // A known client's failures are its own: they add nothing to the total.
  f.now += kTotal.firstMs;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.fail("admin"), 0);
  EXPECT_EQ(f.fail("admin"), kClient.firstMs) << "but they still count against the client";
  EXPECT_EQ(f.t.LockedFor("fresh"), 0);
  // The total doubles and is capped too.
  int64_t want = kTotal.firstMs;
  for (int i = 0; i < 5; ++i) {
    want = std::min(want * 2, kTotal.capMs);
    f.fail("other" + std::to_string(i));
    EXPECT_EQ(f.t.LockedFor("fresh"), want);
    f.now += want;
  }
}

TEST(LoginThrottle, MemoryIsBoundedDroppingTheOldest) {
  Fixture f(LoginThrottle::Limits{1000000, 1, 1, 60000});  // the total out of the way
  for (int i = 0; i < 3; ++i) f.fail("first");
  for (int i = 0; i < 3; ++i) f.fail("second");
  for (int i = 0; i < 98; ++i) f.fail("c" + std::to_string(i));
  EXPECT_EQ(f.t.Clients(), 100u);
  // "second" is the oldest now that "first" is used again.
  EXPECT_EQ(f.fail("first"), kClient.firstMs) << "kept while there is room";
  f.fail("c98");
  EXPECT_EQ(f.t.Clients(), 100u);
  EXPECT_EQ(f.fail("second"), 0) << "dropped: it starts afresh";

  for (int i = 0; i < 6; ++i) ASSERT_TRUE(f.succeed("known" + std::to_string(i)));
  EXPECT_FALSE(f.t.IsKnown("known0"));
  EXPECT_FALSE(f.t.IsKnown("known1"));
  for (int i = 2; i < 6; ++i) EXPECT_TRUE(f.t.IsKnown("known" + std::to_string(i)));
  // Signing in again keeps a client among the known ones.
  ASSERT_TRUE(f.succeed("known2"));
  ASSERT_TRUE(f.succeed("known6"));
  EXPECT_TRUE(f.t.IsKnown("known2"));
  EXPECT_FALSE(f.t.IsKnown("known3"));
}

TEST(LoginThrottle, AnAttemptThatEndsUntoldIsAFailure) {
  Fixture f;
  for (int i = 0; i < 4; ++i) {
    LoginThrottle::Attempt a = f.t.Admit("a");
    ASSERT_TRUE(a.Admitted());
  }
  EXPECT_EQ(f.t.LockedFor("a"), 1000);
}

// Guesses in flight together get no more checks than guesses one after
// another; right passwords in parallel all get in.
TEST(LoginThrottle, ParallelAttemptsWaitForTheOutcomeOfThoseInFlight) {
  for (bool right : {false, true}) {
    SCOPED_TRACE(right ? "right password" : "wrong password");
    LoginThrottle t(kClient, kTotal, 100, 4);  // the real clock: nothing here waits for a lockout
    std::atomic<int> admitted{0}, refused{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 12; ++i) {
      ts.emplace_back([&] {
        LoginThrottle::Attempt a = t.Admit("same");
        if (!a.Admitted()) {
          ++refused;
          return;
        }
        ++admitted;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // checking the password
        if (right) a.Succeeded();
      });
    }
    for (auto& th : ts) th.join();
    if (right) {
      EXPECT_EQ(admitted.load(), 12);
    } else {
      EXPECT_EQ(admitted.load(), kClient.freeFailures + 1);
      EXPECT_EQ(refused.load(), 12 - kClient.freeFailures - 1);
    }
  }
}

TEST(LoginClientKey, FixedSizeAndApartForEveryPart) {
  const std::string a = LoginClientKey("10.0.0.1", "", "");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(LoginClientKey("10.0.0.1", std::string(100000, 'x'), "").size(), 16u);
  EXPECT_EQ(a, LoginClientKey("10.0.0.1", "", ""));
  // The administrator behind a proxy, and others writing the same address.
  const std::string admin = LoginClientKey("10.0.0.2", "198.51.100.7", "");
  for (const std::string& other :
       {LoginClientKey("10.0.0.3", "198.51.100.7", ""), LoginClientKey("10.0.0.2", "198.51.100.7, 203.0.113.1", ""),
        LoginClientKey("10.0.0.2", "198.51.100.7", "203.0.113.1"), LoginClientKey("10.0.0.2198.51.100.7", "", ""),
        LoginClientKey("10.0.0.2", "", "198.51.100.7")}) {
    EXPECT_NE(admin, other);
  }
}

}  // namespace
