#include "src/base/header_key.h"

namespace base {

void CanonicalHeaderKeyInto(std::string& out, std::string_view name) {
  out.assign(name.data(), name.size());
  for (char c : out) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == ':') return;  // not a token: leave it
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out;
  CanonicalHeaderKeyInto(out, name);
  return out;
}

}  // namespace base
