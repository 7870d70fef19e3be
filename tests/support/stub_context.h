// A web::Context with no request and a reply reduced to its status and
// body, for unit tests of handlers: derive and override what a test needs.
// Header only.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "src/base/io.h"
#include "src/web/context.h"

namespace testsupport {

class StubContext : public web::Context {
 public:
  using Error = errors::Error;

  int code = 0;      // 0 until a status is written
  std::string body;  // JSON replies serialized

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
  void Set(const std::string&, std::string) override {}
  std::pair<std::string, bool> Get(const std::string&) const override { return {"", false}; }
  std::string MustGet(const std::string& key) const override {
    throw std::runtime_error("key \"" + key + "\" does not exist");
  }
  void Next() override {}
  void Abort() override {}
  bool IsAborted() const override { return false; }
  void AbortWithStatus(int c) override { code = c; }
  std::string HandlerName() const override { return ""; }
  void AddError(const Error& err, web::ErrorKind kind) override { errors_.emplace_back(err, kind); }
  const std::vector<std::pair<Error, web::ErrorKind>>& Errors() const override { return errors_; }
  void Status(int c) override { code = c; }
  int StatusCode() const override { return code; }
  bool Written() const override { return code != 0; }
  void SetHeader(std::string_view, std::string_view) override {}
  void AddHeader(std::string_view, std::string_view) override {}
  bool HasReplyHeader(std::string_view) const override { return false; }
  void SetCookie(std::string_view, std::string_view, int64_t, std::string_view, std::string_view, bool, bool,
                 std::string_view) override {}
  void JSON(int c, const boost::json::value& b) override {
    code = c;
    body = boost::json::serialize(b);
  }
  void Data(int c, std::string_view, std::string_view b) override {
    code = c;
    body = std::string(b);
  }
  Error DataFromReader(int, int64_t, std::string_view, io::Reader&,
                       const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }
  Error SendFile(int, int, int64_t, int64_t, std::string_view,
                 const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }

 protected:
  Error BindJSONImpl(const std::function<Error(const std::vector<json::Member>&)>&) override {
    return Error::New("not used");
  }

 private:
  std::string empty_;
  std::vector<std::pair<Error, web::ErrorKind>> errors_;
};

}  // namespace testsupport
