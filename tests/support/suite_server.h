// SuiteServer: one real ferrydock process for all the tests of a suite, with
// authentication off so that every route is open, and the requests a
// browser's script makes of it. Header only; link ferrydock_testsupport and
// Boost::json.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/http_client.h"
#include "tests/support/test_server.h"

namespace testsupport {

// Some replies are tens of megabytes, read by several clients at once.
constexpr int kLongReplyMs = 30000;

// One request on a connection of its own that the server closes after the
// reply.
inline Response Fetch(int port, const std::string& method, const std::string& target, Headers headers = {}) {
  headers.emplace_back("Connection", "close");
  return Request(port, method, target, headers, "", kLongReplyMs);
}

// The same with a JSON body (also an empty one).
inline Response SendJson(int port, const std::string& method, const std::string& target, const std::string& body) {
  return Request(port, method, target,
                 {{"Connection", "close"}, {"Content-Type", "application/json"},
                  {"Content-Length", std::to_string(body.size())}},
                 body, kLongReplyMs);
}

// The fixture: the server starts before the suite's first test and stops
// after its last; each test clears what it needs.
class SuiteServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new TestServer();
    ServerOptions opts;
    opts.config = R"({"users":{"enableAuth":false}})";
    opts.env = {{"TOKENSECRET", "integration-test-secret"}};
    if (!srv_->Start(opts)) throw std::runtime_error("server did not start: " + srv_->LastError());
  }
  static void TearDownTestSuite() {
    srv_->Stop();
    delete srv_;
    srv_ = nullptr;
  }
  static int port() { return srv_->Port(); }
  // The storage root (the server's working directory) and the user's files.
  static std::filesystem::path root() { return srv_->Root(); }
  static std::filesystem::path files() { return root() / "files"; }
  // The "error" member of a JSON reply; throws when there is none.
  static std::string errorOf(const Response& r) {
    return std::string(boost::json::parse(r.body).as_object().at("error").as_string());
  }

  static inline TestServer* srv_ = nullptr;
};

}  // namespace testsupport
