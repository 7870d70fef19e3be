#include "src/shares/confine.h"

#include <fcntl.h>

#include <cerrno>

#include "src/base/open_beneath.h"
#include "src/base/unique_fd.h"

namespace shares {

const Error ErrBadPath = Error::New("invalid path inside the link");
const Error ErrOutside = Error::New("path leads outside the link");

std::pair<std::string, Error> CleanInShare(std::string_view p) {
  std::string out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") return {"", ErrBadPath};
    for (char ch : el) {
      if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return {"", ErrBadPath};
    }
    if (!out.empty()) out.push_back('/');
    out.append(el);
  }
  return {out, Error()};
}

Error CheckBeneath(const std::string& sharedFull, const std::string& rel) {
  base::UniqueFd dir(::open(sharedFull.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) return Error::Sys("open", sharedFull, errno);
  // Each prefix in turn: a link in the middle that leads out must be found
  // even when what follows it does not exist (an upload would make it).
  size_t at = 0;
  while (at <= rel.size() && !rel.empty()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    base::UniqueFd fd = base::OpenBeneath(dir.Get(), std::string_view(rel).substr(0, slash), O_PATH);
    if (!fd.Valid()) {
      if (errno == EXDEV || errno == ELOOP) return ErrOutside;
      return Error();  // missing (or unreadable): the operation itself reports it
    }
    at = slash + 1;
  }
  return Error();
}

}  // namespace shares
