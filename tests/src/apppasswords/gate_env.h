// The Gate's unit tests share one set-up: an administrator "root" in an
// in-memory store, access control on, the real token codec, the real
// account handlers (bcrypt, throttle) and an app-password store; requests
// are FakeContexts. Header only.
#pragma once

#include <memory>

#include <boost/json/parse.hpp>
#include <string>

#include <gtest/gtest.h>

#include "src/apppasswords/gate.h"
#include "src/apppasswords/store.h"
#include "src/base64/base64.h"
#include "src/cryptoutil/jwt/jwt.h"
#include "src/handlers/singleuserhdr/handlers.h"
#include "tests/support/error_assert.h"
#include "tests/support/fake_context.h"
#include "tests/support/map_cfg.h"
#include "tests/support/mem_kv.h"

namespace gatetest {

inline const std::string kAdmin = "root";
inline const std::string kPwd = "correct horse";

struct GateEnv {
  std::shared_ptr<testsupport::MapCfg> cfg = std::make_shared<testsupport::MapCfg>();
  std::shared_ptr<testsupport::MemKV> kv = std::make_shared<testsupport::MemKV>();
  std::shared_ptr<cryptoutil::jwt::JWTEncDec> codec = std::make_shared<cryptoutil::jwt::JWTEncDec>("unit-secret");
  std::shared_ptr<depidx::Deps> deps = depidx::NewDeps();
  std::shared_ptr<singleuserhdr::SimpleUserHandlers> users;
  std::shared_ptr<apppasswords::Store> store;
  std::shared_ptr<apppasswords::Gate> gate;
  int64_t nowMs = 1'000'000;  // the cache's clock

  GateEnv() {
    deps->SetKV(kv);
    deps->SetToken(codec);
    cfg->SetBool("Users.EnableAuth", true);
    cfg->SetInt("Users.CookieTTL", 3600);
    auto [u, uerr] = singleuserhdr::SimpleUserHandlers::New(cfg, deps);
    EXPECT_OK(uerr);
    users = u;
    EXPECT_OK(users->Init(kAdmin, kPwd).second);
    auto [s, serr] = apppasswords::Store::Open(deps);
    EXPECT_OK(serr);
    store = s;
    auto [g, gerr] = apppasswords::Gate::New(users, deps, store, [this] { return nowMs; });
    EXPECT_OK(gerr);
    gate = g;
  }

  // A valid session token of the administrator.
  std::string token(int64_t expire) {
    auto [t, err] = codec->ToToken({{"user", kAdmin}, {"role", "admin"}, {"expire", std::to_string(expire)}});
    EXPECT_OK(err);
    return t;
  }
};

inline std::string basic(const std::string& user, const std::string& pwd) {
  return "Basic " + base64::StdEncode(user + ":" + pwd);
}

// A request from `peer` with the given Authorization ("" for none) and
// Cookie ("" for none) headers.
inline std::unique_ptr<testsupport::FakeContext> request(const std::string& authorization,
                                                         const std::string& cookie = "",
                                                         const std::string& peer = "10.0.0.1") {
  auto c = std::make_unique<testsupport::FakeContext>();
  c->peer = peer;
  if (!authorization.empty()) c->req_headers.emplace_back("Authorization", authorization);
  if (!cookie.empty()) c->req_headers.emplace_back("Cookie", cookie);
  return c;
}

// The "error" member of a JSON reply body ("" when there is none).
inline std::string errorOf(const std::string& body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return "";
  const auto* e = v.get_object().if_contains("error");
  return e != nullptr && e->is_string() ? std::string(e->get_string()) : "";
}

}  // namespace gatetest
