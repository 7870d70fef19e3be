// FakeContext: a request context without a connection, on the web layer's
// own ContextBase (chain, values, errors, cookies, JSON and streaming are
// the real ones). The request is set by the test; the reply's status,
// headers and bytes are recorded. The base of the test contexts:
// StubContext (stub_context.h) reduces the reply to its status and body for
// handler tests. Header only.
#pragma once

#include <string>
#include <vector>

#include "src/base/equal_fold.h"
#include "src/web/context_base.h"

namespace testsupport {

class FakeContext : public web::ContextBase {
 public:
  // request
  std::string method = "GET", path = "/", raw_path = "/", raw_query, req_body, peer = "10.0.0.1";
  std::vector<std::pair<std::string, std::string>> req_headers;
  // reply
  int status = 200;
  bool committed = false, broken = false;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string out;

  const std::string& Method() const override { return method; }
  const std::string& Path() const override { return path; }
  const std::string& RawPath() const override { return raw_path; }
  const std::string& RawQuery() const override { return raw_query; }
  std::string GetHeader(std::string_view n) const override {
    for (const auto& [k, v] : req_headers) {
      if (base::EqualFoldASCII(k, n)) return v;
    }
    return "";
  }
  bool HasHeader(std::string_view n) const override {
    for (const auto& [k, v] : req_headers) {
      if (base::EqualFoldASCII(k, n)) return true;
    }
    return false;
  }
  std::string_view Body() const override { return req_body; }
  std::vector<std::string_view> HeaderValues(std::string_view n) const override {
    std::vector<std::string_view> out;
    for (const auto& [k, v] : req_headers) {
      if (base::EqualFoldASCII(k, n)) out.emplace_back(v);
    }
    return out;
  }
  std::vector<std::pair<std::string, std::string>> RequestHeaders() const override { return req_headers; }
  std::string PeerIP() const override { return peer; }
  void Status(int code) override {
    if (!committed) status = code;
  }
  int StatusCode() const override { return status; }
  bool Written() const override { return committed; }
  void SetHeader(std::string_view n, std::string_view v) override {
    RemoveReplyHeader(n);
    headers.emplace_back(std::string(n), std::string(v));
  }
  void AddHeader(std::string_view n, std::string_view v) override { headers.emplace_back(std::string(n), std::string(v)); }
  bool HasReplyHeader(std::string_view n) const override { return !Reply(n).empty(); }
  void RemoveReplyHeader(std::string_view n) override {
    std::erase_if(headers, [&](const auto& h) { return base::EqualFoldASCII(h.first, n); });
  }
  void BreakReply() override { broken = true; }
  void WriteHeaderNow() override { committed = true; }
  web::Error WriteBody(std::string_view d) override {
    committed = true;
    out.append(d);
    return {};
  }
  web::Error WriteFileBody(int, int64_t, int64_t) override { return web::Error::New("not here"); }

  // A reply header's value, "" when absent.
  std::string Reply(std::string_view n) const {
    for (const auto& [k, v] : headers) {
      if (base::EqualFoldASCII(k, n)) return v;
    }
    return "";
  }
};

}  // namespace testsupport
