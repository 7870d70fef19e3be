// Password guessing against the real binary: failed logins are slowed per
// client address and in total, with growing lockouts answered 429 and
// Retry-After, while the right password still gets in from other addresses
// and from the administrator's usual one. And the generated first-run
// password is strong enough not to be guessed at all.
#include <atomic>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/json_reply.h"
#include "tests/support/test_server.h"

namespace {

using testsupport::ErrorOf;
using testsupport::Response;
using testsupport::ServerOptions;
using testsupport::TestServer;

const std::string kPwd = "rootpwd";

std::string loginBody(const std::string& pwd) {
  return boost::json::serialize(boost::json::object{{"user", "root"}, {"pwd", pwd}});
}

ServerOptions adminOpts() {
  ServerOptions o;
  o.env = {{"TOKENSECRET", "it-guessing-secret"}, {"DEFAULTADMIN", "root"}, {"DEFAULTADMINPWD", kPwd}};
  return o;
}

// A login from `addr`, as a proxy in front of the server reports it.
Response loginFrom(const TestServer& s, const std::string& addr, const std::string& pwd) {
  return s.Request("POST", "/v1/users/login", {{"X-Forwarded-For", addr}}, loginBody(pwd));
}

// Retry-After in whole seconds; -1 when absent or not a number.
int retryAfter(const Response& r) {
  std::string v = r.Header("Retry-After");
  if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 6) return -1;
  return std::stoi(v);
}

void expectLockedOut(const Response& r) {
  EXPECT_EQ(r.status, 429) << r.body;
  EXPECT_GE(retryAfter(r), 1) << r.Header("Retry-After");
  EXPECT_EQ(ErrorOf(r), "too many failed logins, try again later");
  EXPECT_FALSE(r.Has("Set-Cookie"));
}

// Wrong passwords from `addr` until one is answered 429 (at most `limit`
// tries); returns that reply, or the last one.
Response guessUntilLocked(const TestServer& s, const std::string& addr, int limit, int* tries = nullptr) {
  Response r;
  for (int i = 1; i <= limit; ++i) {
    r = loginFrom(s, addr, "guess" + std::to_string(i));
    if (tries) *tries = i;
    if (r.status == 429) return r;
    EXPECT_EQ(r.status, 500) << "a checked wrong password is refused as before: " << r.body;
  }
  return r;
}

void sleepSeconds(int s) { std::this_thread::sleep_for(std::chrono::milliseconds(s * 1000 + 150)); }

TEST(LoginGuessing, ABurstFromOneAddressIsStoppedOthersStillGetIn) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  const std::string usual = "198.51.100.10";
  ASSERT_EQ(loginFrom(s, usual, kPwd).status, 200);
  // The attacker claims the usual address in front of the entry its proxy
  // appends: that makes it no more the administrator than any other client.
  const std::string attacker = usual + ", 203.0.113.66";

  int tries = 0;
  Response locked = guessUntilLocked(s, attacker, 30, &tries);
  expectLockedOut(locked);
  EXPECT_LE(tries, 10) << "a burst must be stopped after a few failures";
  // The rest of the burst is refused unseen, the right password included
  // (all within the first, one-second lockout).
  for (int i = 0; i < 8; ++i) {
    Response r = loginFrom(s, attacker, "more" + std::to_string(i));
    ASSERT_EQ(r.status, 429) << "try " << i;
  }
  expectLockedOut(loginFrom(s, attacker, kPwd));
  // A client that comes without a proxy is another address too.
  Response direct = s.Request("POST", "/v1/users/login", {}, loginBody(kPwd));
  EXPECT_EQ(direct.status, 200) << direct.body;

  EXPECT_EQ(loginFrom(s, "192.0.2.77", kPwd).status, 200) << "another address";
  EXPECT_EQ(loginFrom(s, usual, kPwd).status, 200) << "the administrator's usual address";
  // A few mistakes from another address cost nothing.
  EXPECT_EQ(loginFrom(s, "192.0.2.78", "typo").status, 500);
  EXPECT_EQ(loginFrom(s, "192.0.2.78", kPwd).status, 200);
}

TEST(LoginGuessing, LockoutsGrowAndEndWithTheRightPassword) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  const std::string addr = "203.0.113.90";
  Response first = guessUntilLocked(s, addr, 30);
  expectLockedOut(first);
  int prev = retryAfter(first);
  ASSERT_GE(prev, 1);
  ASSERT_LE(prev, 2) << "the first lockout is short";
  sleepSeconds(prev);
  // Once the lockout has passed the password is checked again; the next
  // failure locks the address out for longer.
  Response checked = loginFrom(s, addr, "again");
  EXPECT_EQ(checked.status, 500) << checked.body;
  Response again = loginFrom(s, addr, "again");
  expectLockedOut(again);
  EXPECT_GT(retryAfter(again), prev);
  prev = retryAfter(again);
  sleepSeconds(prev);
  EXPECT_EQ(loginFrom(s, addr, kPwd).status, 200);
  // The right password clears the address's record.
  EXPECT_EQ(loginFrom(s, addr, "typo").status, 500);
  EXPECT_EQ(loginFrom(s, addr, kPwd).status, 200);
}

TEST(LoginGuessing, GuessesSpreadOverManyAddressesAreStoppedInTotal) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  const std::string usual = "198.51.100.10";
  ASSERT_EQ(loginFrom(s, usual, kPwd).status, 200);

  // Two guesses per address stay under any one address's allowance.
  Response locked;
  int addresses = 0;
  for (; addresses < 100 && locked.status != 429; ++addresses) {
    const std::string addr = "10.9." + std::to_string(addresses / 250) + "." + std::to_string(addresses % 250 + 1);
    for (int k = 0; k < 2 && locked.status != 429; ++k) {
      Response r = loginFrom(s, addr, "spread" + std::to_string(k));
      if (r.status == 429) locked = r;
      else EXPECT_EQ(r.status, 500) << r.body;
    }
  }
  ASSERT_EQ(locked.status, 429) << "guesses from " << addresses << " addresses were all checked";
  expectLockedOut(locked);
  expectLockedOut(loginFrom(s, "192.0.2.200", kPwd));
  // The administrator's usual address is not shut out by the total.
  EXPECT_EQ(loginFrom(s, usual, kPwd).status, 200);
  EXPECT_EQ(loginFrom(s, usual, "typo").status, 500);
  EXPECT_EQ(loginFrom(s, usual, kPwd).status, 200);
  // And a new address gets in once the lockout has passed.
  sleepSeconds(retryAfter(locked));
  EXPECT_EQ(loginFrom(s, "192.0.2.201", kPwd).status, 200);
}

TEST(LoginGuessing, ParallelGuessesAreCountedAsTheyStart) {
  TestServer s;
  ASSERT_TRUE(s.Start(adminOpts())) << s.LastError();
  const std::string addr = "203.0.113.120";
  std::atomic<int> checked{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 16; ++t) {
    ts.emplace_back([&, t] {
      for (int k = 0; k < 3; ++k) {
        Response r = loginFrom(s, addr, "par" + std::to_string(t * 10 + k));
        if (r.status == 429) ++refused;
        else if (r.status == 500) ++checked;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(checked + refused, 48);
  // 48 guesses arrived within the first lockout: only the allowance and the
  // one that started the lockout were checked.
  EXPECT_LE(checked.load(), 10) << "guesses in flight at once must not slip past the count";
}

// ---- the generated first-run password ------------------------------------

// Letters and digits that cannot be taken for one another (no i, l, o, u).
const std::string kAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";

TEST(GeneratedPassword, TwentyCharactersOfThirtyTwoGroupedForReading) {
  ASSERT_EQ(kAlphabet.size(), 32u);
  std::set<std::string> seen;
  for (int run = 0; run < 2; ++run) {
    TestServer s;
    ServerOptions o;
    o.env = {{"TOKENSECRET", "x"}, {"DEFAULTADMIN", "root"}};
    ASSERT_TRUE(s.Start(o)) << s.LastError();
    ASSERT_TRUE(s.WaitForStdout("user (root) is created\n"));
    std::smatch m;
    std::string out = s.Stdout();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("^password is generated: (\\S+), please update it after login\n"
                                                     "user \\(root\\) is created\n$")))
        << out;
    const std::string pwd = m[1];
    EXPECT_TRUE(std::regex_match(pwd, std::regex("[^-]{5}-[^-]{5}-[^-]{5}-[^-]{5}"))) << pwd;
    std::string letters;
    for (char c : pwd) {
      if (c != '-') letters.push_back(c);
    }
    ASSERT_EQ(letters.size(), 20u) << pwd;
    for (char c : letters) EXPECT_NE(kAlphabet.find(c), std::string::npos) << "'" << c << "' in " << pwd;
    EXPECT_GE(letters.size() * std::log2(double(kAlphabet.size())), 96.0);
    seen.insert(pwd);
    // It is the password, dashes and all.
    EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody(pwd)).status, 200);
    EXPECT_EQ(s.Request("POST", "/v1/users/login", {}, loginBody(letters)).status, 500);
  }
  EXPECT_EQ(seen.size(), 2u) << "a fresh password at each first start";
}

}  // namespace
