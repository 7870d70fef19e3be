// The Gate against fake requests: who gets in with which rights, the
// replies of a refusal, the cache of verified passwords and its drops, and
// the slowing of failed attempts.
#include "src/apppasswords/gate.h"

#include <gtest/gtest.h>

#include "tests/src/apppasswords/gate_env.h"

namespace {

using namespace gatetest;
using apppasswords::Gate;
using apppasswords::Grant;

struct Outcome {
  bool granted = false;
  int status = 0;
  std::string error, challenge, retryAfter, userValue;
  Grant grant;
};

Outcome check(Gate& gate, testsupport::FakeContext& c) {
  Outcome o;
  std::optional<Grant> g = gate.Check(c);
  o.granted = g.has_value();
  if (g) o.grant = *g;
  o.status = c.committed ? c.status : 0;
  o.error = errorOf(c.out);
  o.challenge = c.Reply("WWW-Authenticate");
  o.retryAfter = c.Reply("Retry-After");
  o.userValue = c.Get("user").first;
  return o;
}

Outcome check(Gate& gate, const std::string& authorization, const std::string& cookie = "",
              const std::string& peer = "10.0.0.1") {
  auto c = request(authorization, cookie, peer);
  return check(gate, *c);
}

TEST(GateBasic, WhoGetsInAndHowRefusalsRead) {
  GateEnv env;
  auto [created, err] = env.store->Create("laptop", true, "photos/2024/", 100);
  ASSERT_OK(err);
  const std::string app = created.secret;
  ASSERT_OK(env.kv->SetStringIn(singleuserhdr::UsersNs, "guest", singleuserhdr::HashPwd("guestpw").first));
  ASSERT_OK(env.kv->SetStringIn(singleuserhdr::RolesNs, "guest", "user"));

  const std::string invalid = singleuserhdr::ErrInvalidUser.Message();
  const std::string bad = apppasswords::ErrBadBasic.Message();
  struct Case {
    const char* what;
    std::string authorization;
    bool granted;
    std::string error;  // on refusal
    bool readOnly = false;
    std::string folder = "/";
  } cases[] = {
      {"no credentials", "", false, apppasswords::ErrNoCredentials.Message()},
      {"another scheme", "Bearer abc", false, bad},
      {"scheme alone", "Basic", false, bad},
      {"not base64", "Basic !!!!", false, bad},
      {"no colon", "Basic " + base64::StdEncode("rootcorrect horse"), false, bad},
      {"wrong password", basic(kAdmin, "wrong"), false, invalid},
      {"empty password", basic(kAdmin, ""), false, invalid},
      {"password with a colon", basic(kAdmin, kPwd + ":"), false, invalid},
      {"name differs in case", basic("Root", kPwd), false, invalid},
      {"unknown name", basic("nobody", kPwd), false, invalid},
      {"account that is not the administrator", basic("guest", "guestpw"), false, invalid},
      {"app password under another name", basic("guest", app), false, invalid},
      {"app password cut short", basic(kAdmin, app.substr(0, app.size() - 1)), false, invalid},
      {"account password", basic(kAdmin, kPwd), true, ""},
      {"scheme in any case, spaces around", "  bAsIc   " + base64::StdEncode(kAdmin + ":" + kPwd) + " ", true, ""},
      {"app password", basic(kAdmin, app), true, "", true, "/photos/2024"},
  };
  int n = 0;
  for (const Case& k : cases) {
    // An address of its own, so that the failures before are not slowed.
    Outcome o = check(*env.gate, k.authorization, "", "10.1.0." + std::to_string(++n));
    EXPECT_EQ(o.granted, k.granted) << k.what;
    if (k.granted) {
      EXPECT_EQ(o.status, 0) << k.what << ": nothing replied";
      EXPECT_EQ(o.grant.user, kAdmin) << k.what;
      EXPECT_EQ(o.userValue, kAdmin) << k.what;
      EXPECT_EQ(o.grant.read_only, k.readOnly) << k.what;
      EXPECT_EQ(o.grant.folder, k.folder) << k.what;
      EXPECT_EQ(o.grant.app_id.empty(), k.authorization.find(base64::StdEncode(kAdmin + ":" + app)) ==
                                            std::string::npos)
          << k.what;
    } else {
      EXPECT_EQ(o.status, 401) << k.what;
      EXPECT_EQ(o.challenge, "Basic realm=\"ferrydock\"") << k.what;
      EXPECT_EQ(o.error, k.error) << k.what;
      EXPECT_EQ(o.retryAfter, "") << k.what;
    }
  }
}

TEST(GateBasic, ParseBasicKeepsThePasswordWhole) {
  struct Case {
    std::string user, pwd;
  } cases[] = {{"root", "a:b:c"}, {"root", ""}, {"", "x"}, {"r\xc3\xb6ot", "p\xc3\xa4ss word"}};
  for (const Case& k : cases) {
    auto [creds, err] = apppasswords::ParseBasic("Basic " + base64::StdEncode(k.user + ":" + k.pwd));
    ASSERT_OK(err) << k.user << ":" << k.pwd;
    EXPECT_EQ(creds.first, k.user);
    EXPECT_EQ(creds.second, k.pwd);
  }
}

TEST(GateBasic, FolderLimits) {
  struct Case {
    std::string folder, path;
    bool in;
  } cases[] = {
      {"/", "/", true},           {"/", "/anything/at/all", true}, {"/a", "/a", true},
      {"/a", "/a/b", true},       {"/a", "/ab", false},            {"/a", "/", false},
      {"/a/b", "/a", false},      {"/a/b", "/a/b/c/d", true},      {"/a/b", "/a/bc", false},
      {"/Ã©", "/Ã©/x", true},
  };
  for (const Case& k : cases) {
    Grant g;
    g.folder = k.folder;
    EXPECT_EQ(g.InFolder(k.path), k.in) << k.folder << " " << k.path;
  }
}

TEST(GateCookie, SessionCookieWinsAndIsNeverThrottled) {
  GateEnv env;
  const int64_t now = singleuserhdr::NowUnix();
  const std::string good = "tk=" + env.token(now + 3600);

  Outcome o = check(*env.gate, "", good);
  ASSERT_TRUE(o.granted);
  EXPECT_EQ(o.grant.user, kAdmin);
  EXPECT_EQ(o.grant.folder, "/");
  EXPECT_FALSE(o.grant.read_only);
  EXPECT_EQ(o.userValue, kAdmin);
  // A valid session is enough whatever Basic credentials come with it.
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, "wrong"), good).granted);

  // A refused cookie: its own error, with the challenge.
  struct Case {
    std::string cookie, error;
  } refused[] = {
      {"tk=" + env.token(now - 1), singleuserhdr::ErrTokenExpired.Message()},
      {"tk=", ""},
      {"tk=garbage", ""},
  };
  for (const Case& k : refused) {
    Outcome r = check(*env.gate, "", k.cookie);
    EXPECT_FALSE(r.granted) << k.cookie;
    EXPECT_EQ(r.status, 401) << k.cookie;
    EXPECT_EQ(r.challenge, apppasswords::kChallenge) << k.cookie;
    if (!k.error.empty()) {
      EXPECT_EQ(r.error, k.error) << k.cookie;
    }
    EXPECT_NE(r.error, "") << k.cookie;
  }
  // An expired cookie leaves Basic credentials to decide.
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, kPwd), "tk=" + env.token(now - 1)).granted);

  // Guessing from the browser's own address slows Basic down there, but
  // not the session.
  Outcome last;
  for (int i = 0; i < 12 && last.status != 429; ++i) last = check(*env.gate, basic(kAdmin, "guess"), "", "10.0.0.9");
  ASSERT_EQ(last.status, 429);
  EXPECT_TRUE(check(*env.gate, "", good, "10.0.0.9").granted);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, "guess"), good, "10.0.0.9").granted);
}

TEST(GateCookie, AccessControlOffLetsEveryoneIn) {
  GateEnv env;
  env.cfg->SetBool("Users.EnableAuth", false);
  for (const std::string& auth : {std::string(), basic(kAdmin, "wrong"), std::string("Bearer x")}) {
    Outcome o = check(*env.gate, auth);
    EXPECT_TRUE(o.granted) << auth;
    EXPECT_EQ(o.status, 0) << auth;
    EXPECT_FALSE(o.grant.read_only);
    EXPECT_EQ(o.grant.folder, "/");
  }
}

// A password checked once is not checked against the stored hash again
// for a while: changing the hash behind the account handlers' back (which
// no real change does) shows whether bcrypt ran.
TEST(GateCache, AccountPasswordIsCheckedOnceThenRemembered) {
  GateEnv env;
  ASSERT_TRUE(check(*env.gate, basic(kAdmin, kPwd)).granted);
  EXPECT_EQ(env.gate->CachedCount(), 1u);
  const std::string planted = singleuserhdr::HashPwd("planted").first;
  ASSERT_OK(env.kv->SetStringIn(singleuserhdr::UsersNs, kAdmin, planted));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(check(*env.gate, basic(kAdmin, kPwd)).granted) << i;
  // Failures are not remembered: the planted one is checked afresh.
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, "planted")).granted);
  EXPECT_EQ(env.gate->CachedCount(), 2u);

  // Past the lifetime the stored hash decides again.
  env.nowMs += apppasswords::VerifiedCache::kTtlMs;
  EXPECT_FALSE(check(*env.gate, basic(kAdmin, kPwd)).granted);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, "planted")).granted);
}

TEST(GateCache, PasswordChangeDropsTheRememberedOneAtOnce) {
  GateEnv env;
  ASSERT_TRUE(check(*env.gate, basic(kAdmin, kPwd)).granted);
  auto claims = [] {
    return std::pair<cryptoutil::Claims, errors::Error>{{{"user", kAdmin}, {"role", "admin"}, {"expire", "0"}}, {}};
  };
  singleuserhdr::Outcome out = env.users->setPwd({kPwd, "new one"}, claims);
  ASSERT_OK(out.err);
  Outcome old = check(*env.gate, basic(kAdmin, kPwd));
  EXPECT_FALSE(old.granted);
  EXPECT_EQ(old.status, 401);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, "new one")).granted);
  // And back: the first password is checked afresh, not found stale.
  ASSERT_OK(env.users->setPwd({"new one", kPwd}, claims).err);
  EXPECT_FALSE(check(*env.gate, basic(kAdmin, "new one")).granted);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, kPwd)).granted);
}

TEST(GateAppPasswords, RevokedOneIsRefusedAtOnceAndUseIsNoted) {
  GateEnv env;
  auto [keep, e1] = env.store->Create("phone", false, "", 100);
  auto [gone, e2] = env.store->Create("old laptop", false, "/work", 100);
  ASSERT_OK(e1);
  ASSERT_OK(e2);
  Outcome o = check(*env.gate, basic(kAdmin, gone.secret));
  ASSERT_TRUE(o.granted);
  EXPECT_EQ(o.grant.app_id, gone.record.id);
  EXPECT_EQ(o.grant.folder, "/work");
  const int64_t before = singleuserhdr::NowUnix();
  ASSERT_TRUE(check(*env.gate, basic(kAdmin, keep.secret)).granted);
  EXPECT_GE(env.store->Get(keep.record.id)->lastUsed, before);

  // Revoked in the store alone (the route also tells the gate): the
  // remembered verification does not outlive it.
  ASSERT_OK(env.store->Revoke(gone.record.id));
  Outcome r = check(*env.gate, basic(kAdmin, gone.secret));
  EXPECT_FALSE(r.granted);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.challenge, apppasswords::kChallenge);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, keep.secret)).granted);
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, kPwd)).granted);

  env.gate->Forget(keep.record.id);
  ASSERT_OK(env.store->Revoke(keep.record.id));
  EXPECT_FALSE(check(*env.gate, basic(kAdmin, keep.secret)).granted);
}

TEST(GateThrottle, FailedAttemptsAreSlowedPerAddressAndRememberedOnesPass) {
  GateEnv env;
  auto [app, err] = env.store->Create("sync", false, "", 100);
  ASSERT_OK(err);
  // Verified before the guessing starts, from the guesser's own address.
  ASSERT_TRUE(check(*env.gate, basic(kAdmin, app.secret), "", "10.0.0.5").granted);

  Outcome o;
  int failures = 0;
  for (; failures < 12; ++failures) {
    o = check(*env.gate, basic(kAdmin, "guess" + std::to_string(failures)), "", "10.0.0.5");
    if (o.status != 401) break;
  }
  ASSERT_EQ(o.status, 429);
  EXPECT_EQ(failures, singleuserhdr::LoginThrottle::kPerClient.freeFailures + 1);
  EXPECT_EQ(o.error, singleuserhdr::ErrTooManyLogins.Message());
  EXPECT_EQ(o.challenge, "");
  ASSERT_FALSE(o.retryAfter.empty());
  EXPECT_GE(std::stoi(o.retryAfter), 1);

  // The slowed address is refused even with the right account password:
  // it is not even checked.
  EXPECT_EQ(check(*env.gate, basic(kAdmin, kPwd), "", "10.0.0.5").status, 429);
  // What was verified before still passes, without a check.
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, app.secret), "", "10.0.0.5").granted);
  // Another address is not slowed by this one's failures.
  EXPECT_TRUE(check(*env.gate, basic(kAdmin, kPwd), "", "10.0.0.6").granted);
}

}  // namespace
