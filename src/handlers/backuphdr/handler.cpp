#include "src/handlers/backuphdr/handler.h"

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "src/handlers/util/util.h"

namespace backuphdr {

namespace {

// The attachment's name says when the copy was taken (UTC).
std::string fileName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "ferrydock-%Y%m%d-%H%M%S.db", &tm);
  return buf;
}

}  // namespace

void BackupHandler::Backup(web::Context& c) {
  auto [snap, err] = deps_->KV()->Snapshot();
  if (err) {
    c.JSON(util::ErrResp(c, 500, err));
    return;
  }
  // The read transaction stays open while the reply is written: a slow
  // client delays the reuse of pages that commits release meanwhile (the
  // file grows instead), never a write.
  const std::vector<std::pair<std::string, std::string>> extra = {
      {"Content-Disposition", "attachment; filename=\"" + fileName() + "\""},
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
  };
  if (errors::Error sendErr = c.DataFromReader(200, static_cast<int64_t>(snap.size), "application/octet-stream",
                                       *snap.body, extra)) {
    c.AddError(sendErr);
  }
}

}  // namespace backuphdr
