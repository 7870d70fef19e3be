// TusHandlers: the tus 1.0.0 endpoint at /tus/ (core protocol and the
// extensions creation, creation-with-upload, termination, expiration and
// checksum). An upload's finished file lands at the client path that its
// Upload-Metadata names ("folder" + "filename"), renamed into place, and its
// SHA-256 is stored (src/checksums).
//
// Durability is that of the JSON uploads: the bytes of a PATCH are synced
// before its record counts them, records live in the bucket "tus/uploads",
// the finished file is renamed into place and its folder synced; a client
// resumes at the offset HEAD reports after any crash. Bodies stream to disk
// in pieces of kPieceBytes, whatever the size of a PATCH.
//
// Unfinished uploads expire kExpiry after their last PATCH (or creation);
// a sweep removes expired ones and what a killed process left (records
// without their temporary file, temporary files without a record) at start
// and every hour (sooner when the test hook shortens the expiry).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/depidx/deps.h"
#include "src/errors/error.h"
#include "src/tus/busy.h"
#include "src/tus/record.h"
#include "src/web/context.h"

namespace tus {

using errors::Error;

// 24 hours without a PATCH. Test hook, not a setting:
// FERRYDOCK_TEST_TUS_EXPIRY_MS, a positive number of milliseconds read once
// at start, replaces it (and the sweep then runs that often) so that a test
// of expiry need not wait a day.
inline constexpr int64_t kExpiryMs = 24LL * 3600 * 1000;
inline constexpr int64_t kSweepEveryMs = 3600LL * 1000;
// Bytes read and written at a time while a body streams in (they are
// synced together at the end of the request, and before each record move),
// and how many such pieces a request holds: one filling while the others
// wait for their digests.
inline constexpr size_t kPieceBytes = 1 << 20;
inline constexpr uint64_t kRingPieces = 4;
// Streams kept between requests (each holds kRingPieces pieces).
inline constexpr size_t kParkedStreams = 2;
// A PATCH without a checksum moves its record at least this often while
// its body streams in (a kill then loses at most this much of it).
inline constexpr int64_t kRecordEveryBytes = 16 << 20;

class TusHandlers {
 public:
  // Use New.
  TusHandlers(std::shared_ptr<depidx::Deps> deps, int64_t expiry_ms);
  ~TusHandlers();  // stops the sweep thread
  TusHandlers(const TusHandlers&) = delete;
  TusHandlers& operator=(const TusHandlers&) = delete;

  // Runs the start-up sweep (its problems are printed, they do not stop
  // the start) and starts the periodic one. The bucket and the temporary
  // folder are made by the first creation. No errors yet; the result keeps
  // the shape of the other handlers' constructors.
  static std::pair<std::shared_ptr<TusHandlers>, Error> New(std::shared_ptr<depidx::Deps> deps);

  // One route per method, for a prefix route at "/tus/"; names
  // "tus.TusHandlers.<Method>" (all for the administrator).
  struct Route {
    const char* method;
    web::NamedHandler handler;
  };
  std::vector<Route> Routes(const std::shared_ptr<TusHandlers>& self) const;

  // OPTIONS /tus/: 204 with the version, extensions, checksum algorithms
  // and Tus-Max-Size (the upload folder's free space).
  void Options(web::Context& c);
  // POST /tus/: creation (and creation-with-upload). 201 with Location;
  // 400 for a missing Upload-Length, a deferred length, bad metadata or
  // filename; 409 when the target exists; 413 past Tus-Max-Size.
  void Create(web::Context& c);
  // HEAD /tus/<id>: 200 with Upload-Offset and Upload-Length; 404 unknown
  // or expired.
  void Head(web::Context& c);
  // PATCH /tus/<id>: 204 with the new Upload-Offset; 409 for a wrong
  // offset (or a target that appeared meanwhile), 415 for another content
  // type, 423 while another request works on the upload, 460 for a checksum
  // mismatch (none of the bytes count), 413 for bytes past Upload-Length.
  void Patch(web::Context& c);
  // DELETE /tus/<id>: 204; the temporary file and record are removed.
  void Terminate(web::Context& c);

  // One sweep now; the problems met (each entry concerned is left as it
  // was). Also what the periodic thread runs.
  std::vector<Error> Sweep();

 private:
  struct Received {
    int64_t offset = 0;    // the new offset (counted bytes only)
    int code = 204;        // the reply's status when not 2xx
    Error err;             // why not, with code
  };
  // Streams the request body into the upload at rec.offset, syncs it and
  // moves the record (unless a checksum refuses the chunk); finishes the
  // upload when it is complete. Runs with the upload's id held busy.
  Received receive(web::Context& c, const std::string& id, Record& rec);
  // Renames the complete file into place, stores its digest, drops the
  // record. Errors: Rename's (fs::local::ErrExist when the target appeared).
  Error finish(web::Context& c, const std::string& id, const Record& rec);
  // Removes an upload's temporary file and record (and its running digest).
  Error remove(const std::string& id);
  // The upload's record for a request of `user`; replies itself (404, 410,
  // 500) and returns false when there is none to work on.
  bool load(web::Context& c, const std::string& id, Record& rec);
  bool checkVersion(web::Context& c);
  int64_t maxSize() const;
  int64_t nowMs() const;
  void sweepLoop();

  // An upload's pieces and the lane hashing them (receive.cpp). Kept
  // between the upload's requests: the digests of one request's last
  // pieces run on while its reply goes out and the next body comes in.
  struct Stream;
  // The upload's parked stream, or a new one.
  std::shared_ptr<Stream> takeStream(const std::string& id);
  // Keeps the stream for the upload's next request; the one parked longest
  // gives way beyond kParkedStreams (its end waits for its digests; should
  // its upload's next request come meanwhile, that upload's running digest
  // may be lost, and its file is read once more at its end).
  void parkStream(const std::string& id, std::shared_ptr<Stream> s);
  // Ends the upload's parked stream, once its digests are done.
  void dropStream(const std::string& id);

  std::shared_ptr<depidx::Deps> deps_;
  RecordStore records_;
  BusySet busy_;
  int64_t expiry_ms_;

  std::mutex streams_mu_;
  std::deque<std::pair<std::string, std::shared_ptr<Stream>>> parked_;  // parked longest first

  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_ = false;
  std::thread sweeper_;
};

// The running-digest key of a tus upload (checksums::RunningHashes).
std::string DigestKey(const std::string& id);

}  // namespace tus
