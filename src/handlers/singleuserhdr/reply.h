// The reply envelope as the account endpoints and access control use it.
#pragma once

#include <boost/json/object.hpp>

#include "src/web/context.h"

namespace singleuserhdr::reply {

// {"msg":"OK"} with status 200.
inline void OK(web::Context& ctx) { ctx.JSON(200, boost::json::object{{"msg", "OK"}}); }

// {"error": message} with the status; the error also joins the request's
// error list for the access log.
inline void Err(web::Context& ctx, int code, const errors::Error& err) {
  ctx.AddError(err, web::ErrorKind::Private);
  ctx.JSON(code, boost::json::object{{"error", err.Message()}});
}

}  // namespace singleuserhdr::reply
