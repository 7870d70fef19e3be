// CrcWorker: computes the CRC-32 of the entries a reply needs, in a thread
// of its own, while the reply's bodies go out with sendfile (which never
// shows the bytes to the process).
//
// The CRCs are not kept beyond the request: an archive sent from its start
// reads every file once more beside the send (from the page cache when the
// send has just brought it in, or the other way round); a Range request
// that ends in the central directory needs the CRCs of the entries before
// it too, and reads those files again. Entries come in two kinds:
//   - paced: the entries whose descriptors lie in the requested bytes, in
//     archive order; the worker reads them at most kLookahead bytes ahead
//     of the reader's position, so that a slow client does not have the
//     whole tree read into (and evicted from) the page cache before it is
//     sent;
//   - unpaced: the entries before the requested bytes that only the
//     central directory needs; read whenever the paced ones must wait.
// Safe for concurrent use (the reply's thread asks, the worker computes).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "src/zip/archive_reader.h"
#include "src/zip/file_source.h"
#include "src/zip/layout.h"

namespace zip {

class CrcWorker : public CrcSource {
 public:
  static constexpr int64_t kLookahead = 64 << 20;

  // The entries whose CRCs the bytes [start, end) of the layout need, and
  // starts computing them. The layout and files must outlive the worker.
  CrcWorker(const Layout& layout, const FileSource& files, int64_t start, int64_t end);
  // Stops the thread (mid-file) and joins it.
  ~CrcWorker() override;

  // Errors: the first failure of the worker (FileSource::Open's, a read
  // error, "zip: file ended early"), for every entry not computed before
  // it; "zip: CRC not computed for this range" for an entry the range does
  // not need (a caller's fault).
  std::pair<uint32_t, Error> Crc(size_t entry) override;
  void Progress(int64_t pos) override;

 private:
  // One entry being read: its file, how far, the CRC so far.
  struct Job;
  void run();
  // Reads one chunk of the job's file into the CRC; true when the entry is
  // done. Errors: as Crc's.
  std::pair<bool, Error> step(Job& job, char* buf, size_t cap);

  const Layout& layout_;
  const FileSource& files_;
  std::vector<size_t> paced_, unpaced_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> crc_;  // by entry
  std::vector<uint8_t> state_;  // by entry: 0 not needed, 1 pending, 2 done
  int64_t progress_ = 0;
  bool stop_ = false;
  bool waiting_ = false;  // the worker waits for progress
  Error err_;
  std::thread thread_;
};

}  // namespace zip
