// ShareHandlers: the routes of share links. The administrator's routes
// (manage.cpp) create, list and revoke links; the recipient's routes
// (recipient.cpp: the page, the link's description, unlocking, downloads,
// listings, zips; drop.cpp: uploads into upload links) take the link's id
// from the path, so they are two prefix routes ("/s/" and "/v1/s/") that
// this class dispatches itself.
//
// A link with a password is unlocked by a signed cookie (unlock.h) scoped
// to the link's API paths; failed unlocks are slowed per client and link
// by a LoginThrottle. Drops write through the upload machinery of
// fileshdr::FileHandlers with records and locks of the link's own
// ("uploads/share:<id>").
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/handlers/fileshdr/upload_mgr.h"
#include "src/handlers/singleuserhdr/login_throttle.h"
#include "src/shares/share_store.h"
#include "src/web/context.h"
#include "stratum/icfg.h"

namespace shares {

// The prefixes of the recipient's routes.
inline constexpr const char* PagePrefix = "/s/";
inline constexpr const char* APIPrefix = "/v1/s/";
// The page every link is opened with, below the client files.
inline constexpr const char* PageFile = "share.html";

class ShareHandlers {
 public:
  // Errors: ShareStore::New's.
  static std::pair<std::shared_ptr<ShareHandlers>, Error> New(std::shared_ptr<stratum::ICfg> cfg,
                                                              std::shared_ptr<depidx::Deps> deps,
                                                              std::shared_ptr<fileshdr::FileHandlers> files,
                                                              std::string publicDir);

  // Administrator: POST, GET and DELETE /v1/shares.
  void CreateShare(web::Context& c);
  void ListShares(web::Context& c);
  void RevokeShare(web::Context& c);

  // Recipient (public by name): GET /s/ID, and every /v1/s/ID route.
  void SharePage(web::Context& c);
  void ShareAPI(web::Context& c);

  ShareHandlers(std::shared_ptr<stratum::ICfg> cfg, std::shared_ptr<depidx::Deps> deps,
                std::shared_ptr<fileshdr::FileHandlers> files, std::unique_ptr<ShareStore> store,
                std::string publicDir);

 private:
  // The link of a recipient's request, checked as every route needs: 404
  // unknown (or revoked), 410 expired; `allowUsedUp` lets a download that
  // was counted already resume. The reply is written when it fails.
  bool openLink(web::Context& c, const std::string& id, bool allowUsedUp, Share& out);
  // Whether the request carries this link's unlock cookie (or the link has
  // no password); replies 401 when not.
  bool requireUnlocked(web::Context& c, const Share& s);
  bool unlocked(web::Context& c, const Share& s);

  void info(web::Context& c, const std::string& id);
  void unlock(web::Context& c, const std::string& id);
  void download(web::Context& c, const std::string& id);
  void list(web::Context& c, const std::string& id);
  void zip(web::Context& c, const std::string& id);
  void dropCreate(web::Context& c, const std::string& id);
  void dropChunk(web::Context& c, const std::string& id);
  void dropStatus(web::Context& c, const std::string& id);

  // The storage path of `rel` inside the link, once confined (CleanInShare,
  // CheckBeneath); replies 400/403 and returns false when it is not.
  bool confined(web::Context& c, const Share& s, const std::string& raw, std::string& rel);
  // Counts a download before its reply unless this client's marker cookie
  // says this entry's download was counted already and this is a range
  // request of it (Deferred: settled by afterServe); the marker is (re)set
  // on every counted reply. Replies 410 (Refused) when used up.
  enum class Count { Counted, Deferred, Refused };
  Count countDownload(web::Context& c, const Share& s, const std::string& entryKey);
  // A deferred request that was answered with the whole file or archive
  // after all (If-Range, too many ranges) counts now.
  void afterServe(const Share& s, Count count, bool whole);
  // The drop's temporary file, record owner and slot for `rel`.
  fileshdr::UploadSlot dropSlot(const Share& s, const std::string& rel) const;
  // Removes a revoked link's unfinished drops (records and files).
  void dropUploadsOf(const std::string& id);

  std::shared_ptr<stratum::ICfg> cfg_;
  std::shared_ptr<depidx::Deps> deps_;
  std::shared_ptr<fileshdr::FileHandlers> files_;
  std::unique_ptr<ShareStore> store_;
  fileshdr::UploadMgr uploads_;
  std::string publicDir_;
  singleuserhdr::LoginThrottle throttle_;
  // A drop's choice of a free name and its announcement happen together.
  std::mutex dropMu_;
};

extern const Error ErrUploadOnly;  // "this link only takes uploads"
extern const Error ErrFileLink;    // "this link shares a file, not a folder"

// The last element of a client path ("/" for the root).
std::string BaseName(const std::string& path);

// The status of a request body that does not bind: 413 past the route's
// limit, 400 otherwise.
int BindStatus(const Error& bindErr);

// The owner of a link's drop records: "share:<id>".
std::string DropOwner(const std::string& id);
// "name (k).ext" for k > 0: the variant a taken name gets, the extension
// being what follows the last "." of the last element (none for a name
// that starts with its only ".").
std::string NameVariant(const std::string& rel, int k);
// The name a variant was made of: "name.ext" for "name (k).ext" (k > 0);
// any other name as it is.
std::string WithoutVariant(const std::string& rel);

}  // namespace shares
