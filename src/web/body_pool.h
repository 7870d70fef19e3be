// Buffers for request bodies of known length, and the pool that keeps a few
// of them between requests.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace web {

// The bytes of a request body of known length that did not come in one
// receive with its head. It grows without zero-filling, receives go
// straight into its free tail, and a large body is copied nowhere.
class BodyBuf {
 public:
  BodyBuf() = default;
  BodyBuf(const BodyBuf&) = delete;
  BodyBuf& operator=(const BodyBuf&) = delete;
  BodyBuf(BodyBuf&& o) noexcept : data_(o.data_), cap_(o.cap_) {
    o.data_ = nullptr;
    o.cap_ = 0;
  }
  BodyBuf& operator=(BodyBuf&& o) noexcept {
    if (this != &o) {
      std::free(data_);
      data_ = o.data_;
      cap_ = o.cap_;
      o.data_ = nullptr;
      o.cap_ = 0;
    }
    return *this;
  }
  ~BodyBuf() { std::free(data_); }

  char* data() const { return data_; }
  size_t cap() const { return cap_; }

  // Room for at least n bytes, keeping the first `keep`; false when memory
  // is short (the buffer is then as it was).
  bool Reserve(size_t n, size_t keep) {
    if (n <= cap_) return true;
    void* p;
    if (keep == 0) {
      // Nothing to keep: a fresh block spares realloc's copy.
      p = std::malloc(n);
      if (p == nullptr) return false;
      std::free(data_);
    } else {
      p = std::realloc(data_, n);
      if (p == nullptr) return false;
    }
    data_ = static_cast<char*>(p);
    cap_ = n;
    return true;
  }
  void Release() {
    std::free(data_);
    data_ = nullptr;
    cap_ = 0;
  }

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
};

// Body buffers wait between requests here, not in their connections, so
// that idle kept-alive connections hold none: fresh memory of megabytes
// costs a page fault per 4 KiB each time, more than taking its bytes in.
// At most kKeep are kept, none beyond kKeepBytes. Thread-safe.
class BodyPool {
 public:
  // The process's pool.
  static BodyPool& Get();
  // The kept buffer nearest in size to `want` among those big enough, else
  // the biggest (which then grows); an empty one when none is kept.
  BodyBuf Take(size_t want);
  // Keeps `b` for a later Take, or frees it when it is too big or the pool
  // is full.
  void Give(BodyBuf&& b);
  // Frees every kept buffer (when the server has gone quiet).
  void Clear();

 private:
  static constexpr size_t kKeep = 4;
  static constexpr size_t kKeepBytes = 16u << 20;
  std::mutex mu_;
  std::vector<BodyBuf> free_;
};

}  // namespace web
