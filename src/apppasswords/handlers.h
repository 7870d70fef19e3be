// AppPasswordHandlers: the administrator's routes for app passwords under
// /v1/apppasswords (create, list, revoke), in the API's envelope and error
// style. Access control (the Auth middleware) lets only the administrator's
// session in: the handler names are not public.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "src/apppasswords/gate.h"
#include "src/apppasswords/store.h"
#include "src/web/context.h"

namespace apppasswords {

// The body of a create request.
struct CreateReq {
  std::string Name;
  bool ReadOnly = false;
  std::string Folder;
};

// A record as the client sees it: id, name, readOnly, folder, created and
// lastUsed (Unix seconds, 0: never), never the secret or its digest.
boost::json::object RecordJSON(const AppPassword& r);

class AppPasswordHandlers {
 public:
  AppPasswordHandlers(std::shared_ptr<Store> store, std::shared_ptr<Gate> gate)
      : store_(std::move(store)), gate_(std::move(gate)) {}

  // POST {name, readOnly, folder} -> 200 with the record and "secret", the
  // only time the secret is shown. 400: the body's decoding error or
  // Store::Create's refusals (ErrEmptyName, ErrNameTooLong,
  // ErrFolderTooLong, ErrControlChar, ErrNotUTF8, ErrTooMany); 500: the
  // store's.
  void Create(web::Context& c);
  // GET -> 200 {"appPasswords": [record, ...]}, oldest first.
  void List(web::Context& c);
  // DELETE ?id= -> 200; effective for the next request. 404 ErrNotFound;
  // 500 the store's.
  void Revoke(web::Context& c);

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace apppasswords
