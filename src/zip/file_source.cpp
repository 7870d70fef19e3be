#include "src/zip/file_source.h"

#include <sys/stat.h>

namespace zip {

const Error ErrChanged = Error::New("zip: file changed while being zipped");

std::pair<std::unique_ptr<io::ReadSeekCloser>, Error> FileSource::Open(const Entry& e) const {
  auto [r, err] = fs_.GetFileReader(e.fsPath);
  if (err) return {nullptr, err};
  // The path may name another file by now; the reader's file decides.
  struct stat st;
  bool same = ::fstat(r->Fd(), &st) == 0 && S_ISREG(st.st_mode) && int64_t(st.st_size) == e.size &&
              ((e.modSec == 0 && e.modNsec == 0) ||
               (int64_t(st.st_mtim.tv_sec) == e.modSec && int64_t(st.st_mtim.tv_nsec) == e.modNsec));
  if (!same) {
    (void)r->Close();  // read-only: nothing to lose
    return {nullptr, Error::Wrap(e.name, ErrChanged)};
  }
  return {std::move(r), Error()};
}

}  // namespace zip
