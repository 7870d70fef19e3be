// Bytes that live as long as one write transaction: the keys and values its
// changed nodes hold. Blocks are never moved or freed singly, so views into
// them stay valid until the transaction ends.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace kvdb {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  char* Alloc(size_t n) {
    if (n > left_) {
      // A large piece gets a block of its own; the open block stays open.
      if (n > kMaxBlock / 4) return newBlock(n);
      size_t size = next_ < n ? n : next_;
      if (next_ < kMaxBlock) next_ *= 2;
      cur_ = newBlock(size);
      left_ = size;
    }
    char* p = cur_;
    cur_ += n;
    left_ -= n;
    return p;
  }
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = Alloc(s.size());
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }
  void Clear() {
    blocks_.clear();
    cur_ = nullptr;
    left_ = 0;
    next_ = kFirstBlock;
  }

 private:
  // Small first, so a one-key transaction stays cheap; doubling after.
  static constexpr size_t kFirstBlock = 2048;
  static constexpr size_t kMaxBlock = size_t{1} << 20;

  char* newBlock(size_t n) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(n));
    return blocks_.back().get();
  }

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* cur_ = nullptr;
  size_t left_ = 0;
  size_t next_ = kFirstBlock;
};

}  // namespace kvdb
