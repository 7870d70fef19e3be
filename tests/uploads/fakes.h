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
#include "tests/support/stub_context.h"

namespace fakes {

using errors::Error;

// The shared in-memory store with the real store's limit on record length.
class MemKV : public testsupport::MemKV {
 public:
  MemKV() { maxStringLen = 1024; }
};

// A context that records the reply and calls a hook when it is written.
class RecordingContext : public testsupport::StubContext {
 public:
  std::function<void()> on_reply;
  std::vector<std::pair<Error, web::ErrorKind>> errs;
  std::map<std::string, std::string> values;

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
  void AddError(const Error& err, web::ErrorKind kind) override { errs.emplace_back(err, kind); }
  const std::vector<std::pair<Error, web::ErrorKind>>& Errors() const override { return errs; }
  void JSON(int c, const boost::json::value& b) override;
};

inline void RecordingContext::JSON(int c, const boost::json::value& b) {
  if (on_reply) on_reply();
  code = c;
  body = boost::json::serialize(b);
}

}  // namespace fakes
