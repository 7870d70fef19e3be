// StubContext: a FakeContext whose reply is reduced to its status and body,
// for unit tests of handlers: JSON replies serialized as given, Data's
// bytes, the streaming calls refused ("not used"). The request, values,
// errors and chain are the base's, with an empty method and path and the
// peer 127.0.0.1. Derive and override what a handler test needs.
// RecordingContext adds a hook that runs when a JSON reply is written.
// Header only.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>

#include "src/base/io.h"
#include "tests/support/fake_context.h"

namespace testsupport {

class StubContext : public FakeContext {
 public:
  using Error = errors::Error;

  int code = 0;      // 0 until a status is written
  std::string body;  // JSON replies serialized

  StubContext() {
    method.clear();
    path.clear();
    raw_path.clear();
    peer = "127.0.0.1";
  }

  void AbortWithStatus(int c) override { code = c; }
  void Status(int c) override { code = c; }
  int StatusCode() const override { return code; }
  bool Written() const override { return code != 0; }
  using FakeContext::JSON;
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
  Error DataFromPieces(int c, int64_t len, std::string_view ct, io::PieceReader& src,
                       const std::vector<std::pair<std::string, std::string>>& extra) override {
    return DataFromReader(c, len, ct, src, extra);
  }
  Error SendFile(int, int, int64_t, int64_t, std::string_view,
                 const std::vector<std::pair<std::string, std::string>>&) override {
    return Error::New("not used");
  }
};

// A StubContext that calls `on_reply` when a JSON reply is written, before
// it records it.
class RecordingContext : public StubContext {
 public:
  std::function<void()> on_reply;

  using StubContext::JSON;
  void JSON(int c, const boost::json::value& b) override {
    if (on_reply) on_reply();
    StubContext::JSON(c, b);
  }
};

}  // namespace testsupport
