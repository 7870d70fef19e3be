#include "src/tus/reply.h"

#include <cstdio>

#include <boost/json/object.hpp>

#include "src/handlers/util/util.h"
#include "src/web/util.h"

namespace tus {

void Fail(web::Context& c, int code, const errors::Error& err) {
  if (util::statusCodes().count(code)) return c.JSON(util::ErrResp(c, code, err));
  c.AddError(err);
  boost::json::object o;
  o["error"] = err.Message();
  c.JSON(code, o);
}

void PrintSweepProblem(const errors::Error& err) {
  std::printf("tus sweep: %s\n", web::Escaped(err.Message()).c_str());
  std::fflush(stdout);
}

}  // namespace tus
