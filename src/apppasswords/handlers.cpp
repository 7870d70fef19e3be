#include "src/apppasswords/handlers.h"

#include <boost/json/array.hpp>

#include "src/handlers/singleuserhdr/handlers.h"
#include "src/handlers/util/util.h"

namespace apppasswords {

boost::json::object RecordJSON(const AppPassword& r) {
  boost::json::object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["readOnly"] = r.readOnly;
  o["folder"] = r.folder;
  o["created"] = r.created;
  o["lastUsed"] = r.lastUsed;
  return o;
}

void AppPasswordHandlers::Create(web::Context& c) {
  CreateReq req;
  if (Error err = c.BindJSON(req, {{"name", &CreateReq::Name},
                                   {"readOnly", &CreateReq::ReadOnly},
                                   {"folder", &CreateReq::Folder}})) {
    return c.JSON(util::ErrResp(c, 400, err));
  }
  auto [created, err] = store_->Create(req.Name, req.ReadOnly, req.Folder, singleuserhdr::NowUnix());
  if (err) {
    const bool refused = err.Is(ErrEmptyName) || err.Is(ErrNameTooLong) || err.Is(ErrFolderTooLong) ||
                         err.Is(ErrControlChar) || err.Is(ErrNotUTF8) || err.Is(ErrTooMany);
    return c.JSON(util::ErrResp(c, refused ? 400 : 500, err));
  }
  boost::json::object o = RecordJSON(created.record);
  o["secret"] = created.secret;
  c.JSON(200, o);
}

void AppPasswordHandlers::List(web::Context& c) {
  boost::json::array list;
  for (const AppPassword& r : store_->List()) list.push_back(RecordJSON(r));
  boost::json::object o;
  o["appPasswords"] = std::move(list);
  c.JSON(200, o);
}

void AppPasswordHandlers::Revoke(web::Context& c) {
  const std::string id = c.Query("id");
  if (Error err = store_->Revoke(id)) return c.JSON(util::ErrResp(c, err.Is(ErrNotFound) ? 404 : 500, err));
  gate_->Forget(id);
  c.JSON(util::Resp(200));
}

}  // namespace apppasswords
