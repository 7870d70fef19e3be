// One member of a JSON object as the binding sees it.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace json {

// Members come in the order written; a key written twice is two members.
// Both parts live as long as the document they were read from.
struct Member {
  std::string_view key;
  const boost::json::value* value;
};

}  // namespace json
