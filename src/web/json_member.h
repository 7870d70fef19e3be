// One member of the JSON object a request body holds, as BindJSON sees it.
#pragma once

#include <string_view>

#include <boost/json/value.hpp>

namespace web {

// Members come in the order written; a key written twice is two members.
// Both parts live as long as the parsed body.
struct JSONMember {
  std::string_view key;
  const boost::json::value* value;
};

}  // namespace web
