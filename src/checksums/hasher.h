// Hasher: a streaming digest (SHA-256 or SHA-1) over OpenSSL's EVP
// interface. Upload paths feed it the bytes they write, so that a finished
// file's digest costs no second read; Clone lets a caller hash a piece
// tentatively and keep the result only once the piece is accepted.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace checksums {

class Hasher {
 public:
  enum class Algo { SHA256, SHA1 };

  explicit Hasher(Algo algo = Algo::SHA256);
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Hasher(Hasher&&) noexcept = default;
  Hasher& operator=(Hasher&&) noexcept = default;

  void Update(const char* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // A second hasher with the same state; this one is unchanged.
  Hasher Clone() const;
  // The digest's raw bytes (32 or 20); the hasher is done after it.
  std::string FinalRaw();
  // The digest in lowercase hexadecimal.
  std::string FinalHex();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  Hasher(Algo algo, std::unique_ptr<EVP_MD_CTX, Free> ctx) : algo_(algo), ctx_(std::move(ctx)) {}

  Algo algo_;
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Lowercase hexadecimal of bytes.
std::string ToHex(std::string_view raw);

}  // namespace checksums
