// The uploads integration tests' helpers: the real binary signed in as the
// administrator (UploadServer), the upload calls of a client
// (UploadClient), the replies and names the server makes, and the UploadsIT
// fixture. Header only; link ferrydock_testsupport, ferrydock_base64,
// OpenSSL::Crypto and Boost::json.
#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base64/base64.h"
#include "tests/support/http_client.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_server.h"

namespace testsupport {

// The digest of `s` with `md`, in lower-case hex.
inline std::string DigestHex(const std::string& s, const EVP_MD* md) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, md, nullptr);
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned i = 0; i < n; ++i) {
    h.push_back(hex[out[i] >> 4]);
    h.push_back(hex[out[i] & 15]);
  }
  return h;
}

// Where the server keeps the temporary file of an upload, below the root.
inline std::string UploadTmpName(const std::string& client_path) {
  return "uploadings/" + DigestHex(client_path, EVP_sha1());
}
// The SHA-256 of `s`, in hex: to compare a file with the data sent.
inline std::string Sha256Hex(const std::string& s) { return DigestHex(s, EVP_sha256()); }

// The real binary over its temporary storage root, signed in as the
// administrator when authentication is on.
class UploadServer {
 public:
  explicit UploadServer(bool auth = false) : auth_(auth) {}

  // "" or why the server did not come up.
  std::string Start() {
    ServerOptions o;
    namespace json = boost::json;
    o.config = json::serialize(json::object{
        {"fs", json::object{{"root", ts_.Root()}}},
        {"server", json::object{{"readTimeout", 20000}}},
        {"users", json::object{{"enableAuth", auth_}}},
    });
    o.env = {{"DEFAULTADMIN", "admin"}, {"DEFAULTADMINPWD", kPwd}, {"TOKENSECRET", "it-uploads-secret"}};
    if (!ts_.Start(o)) return ts_.LastError();
    return login();
  }
  // Starts again over the same root, after Kill.
  std::string Restart() {
    if (!ts_.Restart()) return ts_.LastError();
    return login();
  }
  void Kill() { ts_.Kill(); }

  int port() const { return ts_.Port(); }
  std::string root() const { return ts_.Root(); }
  // The access-log line follows the reply, so a test waits for it.
  bool WaitForStdout(const std::string& text) const { return ts_.WaitForStdout(text); }
  // Headers every request carries (the session cookie when auth is on).
  const testsupport::Headers& Headers() const { return headers_; }

 private:
  static constexpr const char* kPwd = "it-uploads-pwd";

  std::string login() {
    headers_.clear();
    if (!auth_) return "";
    auto r = ts_.Request("POST", "/v1/users/login", {},
                         boost::json::serialize(boost::json::object{{"user", "admin"}, {"pwd", kPwd}}));
    if (r.status != 200) return "login failed: " + std::to_string(r.status) + " " + r.body;
    const std::string sc = r.Header("Set-Cookie");
    headers_ = {{"Cookie", sc.substr(0, sc.find(';'))}};
    return "";
  }

  TestServer ts_;
  bool auth_;
  testsupport::Headers headers_;
};

// The upload calls of a client, over one keep-alive connection.
class UploadClient {
 public:
  explicit UploadClient(UploadServer& s) : s_(s), c_(std::make_unique<Connection>(s.port())) {}

  Response Create(const std::string& path, int64_t size) {
    namespace json = boost::json;
    return Do("POST", "/v1/fs/files", json::serialize(json::object{{"path", path}, {"fileSize", size}}));
  }
  Response Chunk(const std::string& path, const std::string& bytes, int64_t offset) {
    return ChunkRaw(path, base64::StdEncode(bytes), offset);
  }
  Response ChunkRaw(const std::string& path, const std::string& content, int64_t offset) {
    namespace json = boost::json;
    return Do("PATCH", "/v1/fs/files/chunks",
              json::serialize(json::object{{"path", path}, {"content", content}, {"offset", offset}}));
  }
  Response Status(const std::string& fp) { return Do("GET", "/v1/fs/files/chunks?fp=" + UrlEncode(fp)); }
  Response List() { return Do("GET", "/v1/fs/uploadings"); }
  Response Del(const std::string& fp) { return Do("DELETE", "/v1/fs/uploadings?fp=" + UrlEncode(fp)); }
  Response Do(const std::string& method, const std::string& target, const std::string& body = "") {
    Headers h = s_.Headers();
    if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
      h.emplace_back("Content-Type", "application/json");
    }
    auto r = c_->Request(method, target, h, body, kTimeoutMs);
    if (r.status == 0) {  // the server closed the connection: one retry on a new one
      c_ = std::make_unique<Connection>(s_.port());
      r = c_->Request(method, target, h, body, kTimeoutMs);
    }
    return r;
  }

  // Uploads `data` in chunks of `chunk` bytes; returns the last reply.
  Response UploadAll(const std::string& path, const std::string& data, size_t chunk, size_t from = 0) {
    Response r;
    for (size_t off = from; off < data.size(); off += chunk) {
      r = Chunk(path, data.substr(off, chunk), static_cast<int64_t>(off));
      if (r.status != 200) return r;
    }
    return r;
  }

 private:
  // Large chunks on a loaded machine take a while.
  static constexpr int kTimeoutMs = 30000;
  UploadServer& s_;
  std::unique_ptr<Connection> c_;
};

// The body of a status reply, as the server writes it.
inline std::string UploadStatusBody(const std::string& path, int64_t size, int64_t uploaded) {
  namespace json = boost::json;
  std::string plain =
      json::serialize(json::object{{"path", path}, {"isDir", false}, {"fileSize", size}, {"uploaded", uploaded}});
  // The server writes "<", ">" and "&" as \u003c, \u003e and \u0026.
  std::string out;
  for (char ch : plain) {
    if (ch == '<') out += "\\u003c";
    else if (ch == '>') out += "\\u003e";
    else if (ch == '&') out += "\\u0026";
    else out.push_back(ch);
  }
  return out;
}

// A fresh server and a client of it for each test.
class UploadsIT : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<UploadServer>(authOn());
    std::string err = server_->Start();
    ASSERT_EQ(err, "");
    root_ = server_->root();
    client_ = std::make_unique<UploadClient>(*server_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }
  // Signed in as the administrator; FERRYDOCK_IT_AUTH=0 runs the same
  // tests as the anonymous user with authentication off.
  static bool authOn() {
    const char* v = std::getenv("FERRYDOCK_IT_AUTH");
    return v == nullptr || std::string(v) != "0";
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }
  int64_t sizeOf(const std::string& rel) const {
    struct stat st;
    return ::stat(at(rel).c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string root_;
  std::unique_ptr<UploadServer> server_;
  std::unique_ptr<UploadClient> client_;
};

}  // namespace testsupport
