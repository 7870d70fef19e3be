#include "src/checksums/hasher.h"

#include <stdexcept>

namespace checksums {

namespace {

const EVP_MD* mdOf(Hasher::Algo algo) { return algo == Hasher::Algo::SHA1 ? EVP_sha1() : EVP_sha256(); }

}  // namespace

// The EVP calls fail only without memory or with a broken library: faults.
Hasher::Hasher(Algo algo) : algo_(algo), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), mdOf(algo), nullptr) != 1) {
    throw std::runtime_error("digest init failed");
  }
}

void Hasher::Update(const char* data, size_t n) {
  if (n > 0 && EVP_DigestUpdate(ctx_.get(), data, n) != 1) throw std::runtime_error("digest update failed");
}

Hasher Hasher::Clone() const {
  std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_MD_CTX_copy_ex(ctx.get(), ctx_.get()) != 1) throw std::runtime_error("digest copy failed");
  return Hasher(algo_, std::move(ctx));
}

std::string Hasher::FinalRaw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("digest final failed");
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string Hasher::FinalHex() { return ToHex(FinalRaw()); }

std::string ToHex(std::string_view raw) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char ch : raw) {
    out.push_back(hex[ch >> 4]);
    out.push_back(hex[ch & 0xF]);
  }
  return out;
}

}  // namespace checksums
