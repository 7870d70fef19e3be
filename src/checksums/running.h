// RunningHashes: the SHA-256 state of uploads in progress, fed with each
// piece as it is written, so that the finished file's digest is known
// without reading it again.
//
// The state lives in memory only. OpenSSL 3's EVP gives no portable way to
// export a digest's inner state, so it is not kept with the upload record;
// an upload resumed after a restart (or one whose pieces did not come in
// order) has no state here, and its finished file is read once more at
// completion (Store::PutFinished without a digest).
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "src/checksums/hasher.h"

namespace checksums {

class RunningHashes {
 public:
  // At most this many uploads are followed; the one touched longest ago
  // gives way (and is read again at its end, should it ever finish).
  static constexpr size_t kMaxEntries = 256;

  // The one table of the process, shared by the upload paths.
  static RunningHashes& Shared();

  // `n` bytes written at `offset` of the upload `key`. Offset 0 starts the
  // state afresh; a piece that does not follow the bytes hashed so far
  // loses the state.
  void Add(const std::string& key, int64_t offset, const char* data, size_t n);
  // Ends the upload's state: its SHA-256 in hex when it covers exactly
  // `size` bytes, nothing otherwise.
  std::optional<std::string> Take(const std::string& key, int64_t size);
  // Drops the upload's state (a cancelled upload).
  void Forget(const std::string& key);

 private:
  struct State {
    std::mutex mu;  // held while hashing, so the table's lock is not
    Hasher h;
    int64_t offset = 0;
  };
  struct Entry {
    std::shared_ptr<State> s;
    std::list<std::string>::iterator age;
  };
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> ages_;  // front: touched longest ago
};

}  // namespace checksums
