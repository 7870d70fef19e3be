// The reply envelope: {"msg": text} for successes, {"error": text} for
// errors, and the table of status codes it accepts.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "src/errors/error.h"
#include "src/web/context.h"

namespace util {

// The success body, written as {"msg": Msg}.
struct MsgResp {
  std::string Msg;
  boost::json::value ToJSON() const;
};

// Code -> one-word name ("OK", "NotFound", ...): the codes the envelope
// accepts.
const std::map<int, std::string>& statusCodes();

// (code, {"msg": the table's text for code}). A code outside the table is
// a fault: throws std::logic_error("status code not found <code>").
std::pair<int, boost::json::value> Resp(int code);
// (code, {"msg": msg}); the same fault for an unknown code.
std::pair<int, boost::json::value> NewMsgResp(int code, std::string_view msg);
// Records err on the request's error list (as private) and returns
// (code, {"error": err's text}). Faults: an unknown code, or no error
// ("err is nil").
std::pair<int, boost::json::value> ErrResp(web::Context& c, int code, const errors::Error& err);

}  // namespace util
