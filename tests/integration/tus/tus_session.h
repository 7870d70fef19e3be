// The tus tests' helpers: the real binary signed in as the administrator
// (TusServer, with extra environment such as the expiry hook) and the
// requests of a tus client (TusClient) over one keep-alive connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/http_client.h"
#include "tests/support/test_server.h"
#include "tests/support/upload_client.h"

namespace tustest {

using testsupport::Headers;
using testsupport::Response;

class TusServer {
 public:
  // "" or why the server did not come up.
  std::string Start(std::vector<std::pair<std::string, std::string>> env = {}) {
    testsupport::ServerOptions o;
    namespace json = boost::json;
    o.config = json::serialize(json::object{
        {"fs", json::object{{"root", ts_.Root()}}},
        {"server", json::object{{"readTimeout", 20000}}},
        {"users", json::object{{"enableAuth", true}}},
    });
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}, {"TOKENSECRET", "it-tus-secret"}};
    for (auto& e : env) o.env.push_back(std::move(e));
    if (!ts_.Start(o)) return ts_.LastError();
    return login();
  }
  // Kills the process with SIGKILL and starts it again on the same root.
  std::string KillAndRestart() {
    ts_.Kill();
    if (!ts_.Restart()) return ts_.LastError();
    return login();
  }
  int port() const { return ts_.Port(); }
  std::string root() const { return ts_.Root(); }
  const Headers& Session() const { return session_; }

 private:
  static constexpr const char* kPwd = "it-tus-pwd";
  std::string login() {
    auto r = ts_.Request("POST", "/v1/users/login", {},
                         boost::json::serialize(boost::json::object{{"user", "admin"}, {"pwd", kPwd}}));
    if (r.status != 200) return "login failed: " + std::to_string(r.status) + " " + r.body;
    const std::string sc = r.Header("Set-Cookie");
    session_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
    return "";
  }
  testsupport::TestServer ts_;
  Headers session_;
};

// "key base64(value)" pairs.
inline std::string Metadata(const std::vector<std::pair<std::string, std::string>>& kv) {
  std::string out;
  for (const auto& [k, v] : kv) {
    if (!out.empty()) out += ",";
    out += k + " " + base64::StdEncode(v);
  }
  return out;
}

// Upload-Checksum's value for `data`.
inline std::string ChecksumOf(const std::string& data, const std::string& algo = "sha256") {
  const EVP_MD* md = algo == "sha1" ? EVP_sha1() : EVP_sha256();
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return algo + " " + base64::StdEncode(std::string(reinterpret_cast<char*>(out), n));
}

class TusClient {
 public:
  explicit TusClient(const TusServer& s) : s_(s), c_(std::make_unique<testsupport::Connection>(s.port())) {}

  Response Do(const std::string& method, const std::string& target, Headers extra = {},
              const std::string& body = "", bool tus = true) {
    Headers h = s_.Session();
    if (tus) h.emplace_back("Tus-Resumable", "1.0.0");
    for (auto& e : extra) h.push_back(std::move(e));
    auto r = c_->Request(method, target, h, body, 60000);
    if (r.status == 0 || r.Header("Connection") == "close") {
      c_ = std::make_unique<testsupport::Connection>(s_.port());
      if (r.status == 0) r = c_->Request(method, target, h, body, 60000);
    }
    return r;
  }
  // POST /tus/ with Upload-Length and metadata; returns the reply (Location
  // names the upload).
  Response Create(int64_t size, const std::string& filename, const std::string& folder = "") {
    std::vector<std::pair<std::string, std::string>> meta = {{"filename", filename}};
    if (!folder.empty()) meta.emplace_back("folder", folder);
    return Do("POST", "/tus/", {{"Upload-Length", std::to_string(size)}, {"Upload-Metadata", Metadata(meta)}});
  }
  // Create, expecting 201; the upload's URL path.
  std::string MustCreate(int64_t size, const std::string& filename, const std::string& folder = "") {
    auto r = Create(size, filename, folder);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.Header("Location");
  }
  Response Patch(const std::string& url, int64_t offset, const std::string& bytes, const std::string& checksum = "") {
    Headers h = {{"Upload-Offset", std::to_string(offset)}, {"Content-Type", "application/offset+octet-stream"}};
    if (!checksum.empty()) h.emplace_back("Upload-Checksum", checksum);
    return Do("PATCH", url, h, bytes);
  }
  Response Head(const std::string& url) { return Do("HEAD", url); }
  // The offset HEAD reports; -1 when it does not answer 200.
  int64_t Offset(const std::string& url) {
    auto r = Head(url);
    return r.status == 200 ? std::stoll(r.Header("Upload-Offset")) : -1;
  }
  // PATCHes `data` from `from` in pieces of `chunk` bytes; the last reply.
  Response PatchAll(const std::string& url, const std::string& data, size_t chunk, size_t from = 0) {
    Response r;
    for (size_t off = from; off < data.size(); off += chunk) {
      r = Patch(url, static_cast<int64_t>(off), data.substr(off, chunk));
      if (r.status != 204) return r;
    }
    return r;
  }

 private:
  const TusServer& s_;
  std::unique_ptr<testsupport::Connection> c_;
};

}  // namespace tustest
