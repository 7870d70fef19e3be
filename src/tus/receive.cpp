// A PATCH's (or a creation's) body into the upload: streamed in pieces,
// written as they come and synced before the record may count them (once
// at the end, and before each move of a long PATCH's record); checked against
// Upload-Checksum before any of it counts; the finished file moved into
// place with its SHA-256 stored.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/checksums/hasher.h"
#include "src/checksums/running.h"
#include "src/checksums/store.h"
#include "src/fs/local/fs.h"
#include "src/handlers/fileshdr/handlers.h"
#include "src/tus/handlers.h"
#include "src/tus/hash_lane.h"
#include "src/tus/protocol.h"

namespace tus {

namespace {

// Piece buffers are megabytes; fresh ones cost a page fault every 4 KiB,
// so finished requests hand theirs back. A few are kept, never more.
class PiecePool {
 public:
  static PiecePool& Get() {
    static auto* pool = new PiecePool();  // never destroyed: used until exit
    return *pool;
  }
  std::unique_ptr<char[]> Take() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.empty()) return std::unique_ptr<char[]>(new char[kPieceBytes]);
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<char[]> b) {
    std::lock_guard<std::mutex> g(mu_);
    if (free_.size() < kKeep) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kKeep = 2 * kRingPieces;  // two requests' worth
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

class PieceLease {
 public:
  PieceLease() : buf_(PiecePool::Get().Take()) {}
  ~PieceLease() { PiecePool::Get().Give(std::move(buf_)); }
  PieceLease(const PieceLease&) = delete;
  PieceLease& operator=(const PieceLease&) = delete;
  char* get() const { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
};

}  // namespace

struct TusHandlers::Stream {
  explicit Stream(std::string key)
      : digest_key(std::move(key)), lane([this](const char* data, size_t n, int64_t at, void* tag) {
          if (tag != nullptr) static_cast<checksums::Hasher*>(tag)->Update(data, n);
#ifndef FERRYDOCK_BENCH_NO_UPLOAD_HASH
          checksums::RunningHashes::Shared().Add(digest_key, at, data, n);
#else
          (void)at;
#endif
        }) {}
  // The piece to fill next, once the digests of its last bytes are done.
  char* Next() {
    if (given >= kRingPieces) lane.WaitHashed(given - kRingPieces + 1);
    return pieces[given % kRingPieces].get();
  }

  const std::string digest_key;
  // A ring of pieces: one fills from the socket while those before it wait
  // for their digests, which run beside the writes and the receiving, over
  // bytes that nothing changes meanwhile.
  PieceLease pieces[kRingPieces];
  uint64_t given = 0;  // pieces handed to the lane
  // Last: its end waits for the digests before the pieces go back.
  HashLane lane;
};

std::shared_ptr<TusHandlers::Stream> TusHandlers::takeStream(const std::string& id) {
  {
    std::lock_guard<std::mutex> g(streams_mu_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
      if (it->first != id) continue;
      std::shared_ptr<Stream> s = std::move(it->second);
      parked_.erase(it);
      return s;
    }
  }
  return std::make_shared<Stream>(DigestKey(id));
}

void TusHandlers::parkStream(const std::string& id, std::shared_ptr<Stream> s) {
  std::shared_ptr<Stream> out;  // ended outside the lock
  std::lock_guard<std::mutex> g(streams_mu_);
  parked_.emplace_back(id, std::move(s));
  if (parked_.size() > kParkedStreams) {
    out = std::move(parked_.front().second);
    parked_.pop_front();
  }
}

void TusHandlers::dropStream(const std::string& id) {
  std::shared_ptr<Stream> out;  // ended outside the lock
  std::lock_guard<std::mutex> g(streams_mu_);
  for (auto it = parked_.begin(); it != parked_.end(); ++it) {
    if (it->first != id) continue;
    out = std::move(it->second);
    parked_.erase(it);
    return;
  }
}

TusHandlers::Received TusHandlers::receive(web::Context& c, const std::string& id, Record& rec) {
  Received out;
  out.offset = rec.offset;
  std::optional<Checksum> want;
  if (c.HasHeader("Upload-Checksum")) {
    auto [ck, err] = ParseChecksum(c.GetHeader("Upload-Checksum"));
    if (err) {
      out.code = 400;
      out.err = err;
      return out;
    }
    want = std::move(ck);
  }
  // A declared body past the upload's end is refused unread.
  if (auto len = c.BodyLength(); len && *len > static_cast<uint64_t>(rec.size - rec.offset)) {
    out.code = 413;
    out.err = Error::New("body exceeds Upload-Length");
    return out;
  }
  std::optional<checksums::Hasher> chunk;
  if (want) chunk.emplace(want->algo == "sha1" ? checksums::Hasher::Algo::SHA1 : checksums::Hasher::Algo::SHA256);

  fs::ISimpleFS* fsys = deps_->FS();
  const std::string tmp = TmpPath(id);
  const std::string digest_key = DigestKey(id);
  // Declared after the chunk's digest: its end (unless parked) waits for
  // the digests.
  std::shared_ptr<Stream> st = takeStream(id);
  HashLane& lane = st->lane;
  char* buf = st->Next();
  int64_t written = rec.offset;  // bytes written through this request
  int64_t synced = rec.offset;   // of which durable
  size_t fill = 0;
  // One sync covers every piece written since the last. After a failed
  // one nothing more counts: the system reports a lost writeback once, and
  // a second sync would pass over it.
  Error sync_failed;
  auto sync = [&]() -> Error {
    if (sync_failed || written == synced) return sync_failed;
    if (Error err = fsys->SyncData(tmp)) {
      sync_failed = err;
      return err;
    }
    synced = written;
    return Error();
  };
  Error body_err, write_err;
  bool over = false;
  for (bool ended = false; !ended;) {
    const int64_t left = rec.size - written - static_cast<int64_t>(fill);
    if (left == 0) {
      // Full: the body must end here. One more byte is one too many.
      char extra;
      auto [n, err] = c.ReadBodyPart(&extra, 1);
      if (err) body_err = err;
      else if (n > 0) over = true;
      ended = true;
    } else {
      const size_t cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPieceBytes - fill), left));
      auto [n, err] = c.ReadBodyPart(buf + fill, cap);
      fill += n;
      if (err) body_err = err;
      ended = err || n == 0;
    }
    if (fill == 0 || (fill < kPieceBytes && !ended && written + static_cast<int64_t>(fill) < rec.size)) continue;
    lane.Give(buf, fill, written, chunk ? &*chunk : nullptr);
    ++st->given;
    auto [wrote, werr] = fsys->WriteAtNoSync(tmp, buf, fill, written);
    if (werr || wrote != fill) {
      lane.WaitAll();
      // The running digest took bytes the file may not hold.
      checksums::RunningHashes::Shared().Forget(digest_key);
      write_err = werr ? werr : Error::New("short write");
      break;
    }
    written += static_cast<int64_t>(wrote);
    fill = 0;
    buf = st->Next();
    // A long PATCH without a checksum counts as it goes, so a kill loses
    // at most the last stretch of it, not the whole body.
    if (!want && written - rec.offset >= kRecordEveryBytes && written < rec.size) {
      if (Error serr = sync()) {
        write_err = serr;
        break;
      }
      Record next = rec;
      next.offset = synced;
      next.expires = nowMs() + expiry_ms_;
      if (Error perr = records_.Put(id, next)) {
        write_err = perr;
        break;
      }
      rec = std::move(next);
      out.offset = rec.offset;
    }
  }

  // One sync for what this request wrote since the last, while the last
  // piece's digest runs on (and, when no checksum waits for it, on while
  // the record moves). A body refused as too long counts for nothing.
  const Error sync_err = over ? Error() : sync();
  if (sync_err) {
    lane.WaitAll();
    // The bytes since the last sync may not be on disk, nor in the digest.
    checksums::RunningHashes::Shared().Forget(digest_key);
    if (!write_err) write_err = sync_err;
  }
  if (over) {
    out.code = 413;
    out.err = Error::New("body exceeds Upload-Length");
    return out;
  }
  if (want) {
    lane.WaitAll();
    // A chunk that cannot be checked whole counts for nothing.
    if (body_err || write_err) {
      out.code = write_err ? 500 : 400;
      out.err = write_err ? write_err : body_err;
      return out;
    }
    if (chunk->FinalRaw() != want->digest) {
      out.code = 460;
      out.err = Error::New("checksum mismatch");
      return out;
    }
  }
  // Without a checksum, what arrived and was synced counts, also from a
  // body that stopped halfway: the client resumes from the offset HEAD
  // reports.
  if (synced != rec.offset) {
    Record next = rec;
    next.offset = synced;
    next.expires = nowMs() + expiry_ms_;
    if (Error perr = records_.Put(id, next)) {
      out.code = 500;
      out.err = perr;
      return out;
    }
    rec = std::move(next);
    out.offset = rec.offset;
  }
  if (!want && !write_err && !body_err && rec.offset < rec.size) {
    // The digests of the last pieces run on past the reply.
    parkStream(id, std::move(st));
    return out;
  }
  lane.WaitAll();
  if (write_err) {
    out.code = 500;
    out.err = write_err;
    return out;
  }
  if (body_err) {
    // Answered all the same (the connection closes after it): a client
    // still listening learns what counted.
    out.code = 400;
    out.err = body_err;
    return out;
  }
  if (rec.offset == rec.size) {
    if (Error ferr = finish(c, id, rec)) {
      out.code = ferr.Is(fs::local::ErrExist) ? 409 : 500;
      out.err = ferr;
      return out;
    }
  }
  return out;
}

Error TusHandlers::finish(web::Context& c, const std::string& id, const Record& rec) {
  fs::ISimpleFS* fsys = deps_->FS();
  const std::string target = fileshdr::FileHandlers::FsPath(rec.path);
  // Rename refuses an existing target and syncs the folders it changed, so
  // the record goes only once the file is durably in place.
  if (Error err = fsys->Rename(TmpPath(id), target)) {
    if (err.Is(fs::local::ErrExist)) return Error::Wrap("file already exists: " + rec.path, err);
    return err;
  }
#ifndef FERRYDOCK_BENCH_NO_UPLOAD_HASH
  // The digest ran along with the writes; after a restart it did not, and
  // the file is read once more.
  if (Error cerr = checksums::Store(deps_->KV()).PutFinished(
          *fsys, target, checksums::RunningHashes::Shared().Take(DigestKey(id), rec.size))) {
    c.AddError(cerr);
  }
#endif
  return records_.Del(id);
}

}  // namespace tus
