// In-memory stand-ins for the key-value store and a request context, enough
// for the upload record manager and its lock.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "src/kvstore/kvstore_interface.h"
#include "src/web/context.h"
#include "tests/support/mem_kv.h"

namespace fakes {

using errors::Error;

// The shared in-memory store with the real store's limit on record length.
class MemKV : public testsupport::MemKV {
 public:
  MemKV() { maxStringLen = 1024; }
};

// A context that records the reply and calls a hook when it is written.
class RecordingContext : public web::Context {
 public:
  std::function<void()> on_reply;
  int code = 0;
  std::string body;  // serialized JSON
  std::vector<std::pair<Error, web::ErrorKind>> errs;
  std::map<std::string, std::string> values;

  const std::string& Method() const override { return empty_; }
  const std::string& Path() const override { return empty_; }
  const std::string& RawPath() const override { return empty_; }
  const std::string& RawQuery() const override { return empty_; }
  std::string Query(std::string_view) const override { return ""; }
  std::string GetHeader(std::string_view) const override { return ""; }
  bool HasHeader(std::string_view) const override { return false; }
  std::string_view Body() const override { return ""; }
  std::string ClientIP() const override { return "127.0.0.1"; }
  std::pair<std::string, Error> Cookie(std::string_view) const override {
    return {"", Error::New("http: named cookie not present")};
  }
  void Set(const std::string& key, std::string value) override { values[key] = std::move(value); }
  std::pair<std::string, bool> Get(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return {"", false};
    return {it->second, true};
  }
  std::string MustGet(const std::string& key) const override {
    auto [v, ok] = Get(key);
    if (!ok) throw std::runtime_error("key \"" + key + "\" does not exist");
    return v;
  }
  void Next() override {}
  void Abort() override {}
  bool IsAborted() const override { return false; }
  void AbortWithStatus(int c) override { code = c; }
  std::string HandlerName() const override { return ""; }
  void AddError(const Error& err, web::ErrorKind kind) override { errs.emplace_back(err, kind); }
  const std::vector<std::pair<Error, web::ErrorKind>>& Errors() const override { return errs; }
  void Status(int c) override { code = c; }
  int StatusCode() const override { return code; }
  bool Written() const override { return code != 0; }
  void SetHeader(std::string_view, std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  bool HasReplyHeader(std::string_view) const override { return false; }
  void SetCookie(std::string_view, std::string_view, int64_t, std::string_view, std::string_view, bool, bool,
                 std::string_view) override {}
  void JSON(int c, const boost::json::value& b) override;
  void Data(int c, std::string_view, std::string_view b) override {
    code = c;
    body = std::string(b);
  }
  Error DataFromReader(int, int64_t, std::string_view, web::Reader&,
                       const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }
  Error SendFile(int, int, int64_t, int64_t, std::string_view,
                 const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }

 protected:
  Error BindJSONImpl(const std::function<Error(const boost::json::object&)>&) override {
    return Error::New("not used");
  }

 private:
  std::string empty_;
};

inline void RecordingContext::JSON(int c, const boost::json::value& b) {
  if (on_reply) on_reply();
  code = c;
  body = boost::json::serialize(b);
}

}  // namespace fakes
