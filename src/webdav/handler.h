// Handler serves WebDAV (RFC 4918, classes 1 and 2) at /dav/ over the same
// tree as the file endpoints: /dav/ is the client path "/". It decides who
// the caller is through its Authenticator, keeps dead properties and locks
// in buckets of its own, and writes files the durable way (a temporary
// file beside the target, synced, renamed into place). One is built at
// start-up and shared by all requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/web/context.h"
#include "src/webdav/dead_props.h"
#include "src/webdav/if_header.h"
#include "src/webdav/locks.h"
#include "src/webdav/xml.h"

namespace webdav {

// What a caller may do: change things or only read, and the client path
// it is limited to.
struct Access {
  bool read_only = false;
  std::string folder = "/";
};

// Decides who the request is; on a refusal it has replied already (401,
// 429) and returns nullopt.
using Authenticator = std::function<std::optional<Access>(web::Context&)>;

// The largest XML body of PROPFIND, PROPPATCH and LOCK: far past what a
// client sends, small enough to hold in memory.
inline constexpr size_t kXMLBodyLimit = 1 << 20;

class Handler {
 public:
  // Opens the buckets "webdavProps" and "webdavLocks". Errors: the store's.
  static std::pair<std::shared_ptr<Handler>, Error> New(std::shared_ptr<depidx::Deps> deps, Authenticator auth);

  // Every method at every path below /dav/.
  void Serve(web::Context& c);

  // The dead properties, to be told of the file endpoints' moves and
  // deletes (fileshdr::FileHandlers::AddPathObserver).
  std::shared_ptr<fileshdr::PathObserver> PropsObserver() const { return dead_; }

 private:
  // One request's resource and caller.
  struct Req {
    web::Context& c;
    std::string path;  // client path
    Access access;
    std::vector<IfList> ifs;
    std::vector<std::string> tokens;  // lock tokens the If header submits
    std::string prefix;               // web::ForwardedPrefix, for hrefs
  };
  // A resource a change touches: its own locks (and, when `deep`, those
  // below it) must have been submitted.
  struct Guard {
    std::string path;
    bool deep = false;
  };

  Handler(std::shared_ptr<depidx::Deps> deps, Authenticator auth) : deps_(std::move(deps)), auth_(std::move(auth)) {}

  // methods_read.cpp
  void options(Req& r);
  void propfind(Req& r);
  void get(Req& r);
  // methods_write.cpp
  void put(Req& r);
  void mkcol(Req& r);
  void del(Req& r);
  void proppatch(Req& r);
  // copy_move.cpp
  void copyMove(Req& r, bool move);
  // methods_lock.cpp
  void lock(Req& r);
  void unlock(Req& r);

  // The If header holds and every lock on the guarded resources was
  // submitted; otherwise replies (412, 423) and returns false.
  bool mayChange(Req& r, const std::vector<Guard>& guards);
  // The If header's truth for the request (its tags evaluated for the
  // resources they name).
  bool ifHolds(Req& r);
  // Reads a small XML body: the document, nullptr for an empty body;
  // replies (400, 413) and returns false on failure.
  bool readXML(Req& r, std::unique_ptr<xml::Node>& doc);

  // The stat of a client path.
  std::pair<fs::FileInfo, Error> stat(const std::string& client);
  // Removes a client path with its properties and locks.
  Error removeAll(const std::string& client);
  // Copies the file `from` onto `to` through a temporary file beside it,
  // and stores the digest of the bytes written (a failure to store it is
  // only noted on `c`). Errors: the file system's.
  Error copyFile(web::Context& c, const std::string& from, const std::string& to);
  // A fresh temporary storage path beside the client path `client`.
  static std::string tempBeside(const std::string& client);

  std::shared_ptr<depidx::Deps> deps_;
  Authenticator auth_;
  std::shared_ptr<DeadProps> dead_;
  std::unique_ptr<LockStore> locks_;
};

// Whether an If-Match or If-None-Match list names `etag` (or is "*"); weak
// and strong forms of a tag match.
bool ETagListHas(std::string_view list, const std::string& etag);

// Replies with a status and a short text (none where the status allows no
// body).
void Reply(web::Context& c, int code);
// Replies with an RFC 4918 error body: <D:error><D:cond/>...</D:error>.
void ReplyCondition(web::Context& c, int code, const std::string& condition_xml);
// Replies 207 with a multistatus body of the given <D:response> elements.
void ReplyMultistatus(web::Context& c, const std::string& responses);

}  // namespace webdav
