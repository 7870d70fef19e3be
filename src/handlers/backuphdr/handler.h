// BackupHandler: the administrator's backup of the database while the
// server runs. The reply is a complete database file, a snapshot taken in
// one read-only transaction (IKVStore::Snapshot), which a server opens as it
// is: put it as ferrydock.db into a storage root and start the server there.
// The user's files are plain files under files/ and are copied apart.
#pragma once

#include <memory>

#include "src/depidx/deps.h"
#include "src/web/context.h"

namespace backuphdr {

class BackupHandler {
 public:
  explicit BackupHandler(std::shared_ptr<depidx::Deps> deps) : deps_(std::move(deps)) {}

  // GET /v1/admin/backup: 200 with the file (application/octet-stream, its
  // length, an attachment named ferrydock-YYYYMMDD-HHMMSS.db, no-store).
  // Errors, answered in the envelope before any byte is sent: 500 with the
  // store's error ("this store cannot make a snapshot", "database not
  // open", a damaged free list). One that comes while the file is sent
  // breaks the reply off, so a cut copy never looks whole.
  void Backup(web::Context& c);

 private:
  std::shared_ptr<depidx::Deps> deps_;
};

}  // namespace backuphdr
