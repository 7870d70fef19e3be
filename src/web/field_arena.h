// FieldArena: a connection's scratch memory for the parsed request line and
// header fields, and the request and parser types that allocate from it.
//
// Header only: every field the parser stores allocates through Allocate,
// which has to inline into the parser to be cheaper than the heap.
#pragma once

#include <cstddef>
#include <new>

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace web {

// Allocations bump through one block and the block is reused for the next
// request, so the fields of a request cost no heap calls. What does not fit
// goes to the heap. One per connection; not thread-safe.
class FieldArena {
 public:
  void* Allocate(size_t n, size_t align) {
    size_t at = (used_ + align - 1) & ~(align - 1);
    if (at + n <= sizeof block_) {
      used_ = at + n;
      return block_ + at;
    }
    return ::operator new(n);
  }
  void Deallocate(void* p) {
    auto* c = static_cast<unsigned char*>(p);
    if (c >= block_ && c < block_ + sizeof block_) return;  // freed with the block
    ::operator delete(p);
  }
  // Only when nothing allocated from the block is alive any more.
  void Reset() { used_ = 0; }

 private:
  alignas(std::max_align_t) unsigned char block_[4096];
  size_t used_ = 0;
};

// The standard allocator interface over a FieldArena.
template <class T>
struct ArenaAllocator {
  using value_type = T;
  FieldArena* arena;
  explicit ArenaAllocator(FieldArena* a) noexcept : arena(a) {}
  template <class U>
  ArenaAllocator(const ArenaAllocator<U>& o) noexcept : arena(o.arena) {}
  T* allocate(size_t n) { return static_cast<T*>(arena->Allocate(n * sizeof(T), alignof(T))); }
  void deallocate(T* p, size_t) noexcept { arena->Deallocate(p); }
  template <class U>
  bool operator==(const ArenaAllocator<U>& o) const noexcept { return arena == o.arena; }
  template <class U>
  bool operator!=(const ArenaAllocator<U>& o) const noexcept { return arena != o.arena; }
};

using Request = boost::beast::http::request<boost::beast::http::string_body,
                                            boost::beast::http::basic_fields<ArenaAllocator<char>>>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body, ArenaAllocator<char>>;

}  // namespace web
