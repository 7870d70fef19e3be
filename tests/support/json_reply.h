// Reading the JSON body of a reply (header only; link Boost::json).
#pragma once

#include <string>

#include <boost/json.hpp>

#include "tests/support/http_client.h"

namespace testsupport {

// The parsed body; null when it is not JSON.
inline boost::json::value JsonOf(const Response& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  return ec ? boost::json::value() : v;
}

// The "error" member of the body, or a text no server message looks like.
inline std::string ErrorOf(const Response& r) {
  auto v = JsonOf(r);
  if (!v.is_object() || !v.as_object().contains("error")) return "<no error member: " + r.body + ">";
  return std::string(v.as_object().at("error").as_string());
}

}  // namespace testsupport
