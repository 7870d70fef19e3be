#include "src/zip/archive_reader.h"

#include <algorithm>
#include <cstring>

namespace zip {

namespace {

const Error errShortFile = Error::New("zip: file ended early");

}  // namespace

ArchiveReader::ArchiveReader(const Layout& layout, const FileSource& files, CrcSource& crcs, int64_t start,
                             int64_t end)
    : layout_(layout), files_(files), crcs_(crcs), pos_(start), end_(end) {}

ArchiveReader::~ArchiveReader() { closeBody(); }

void ArchiveReader::closeBody() {
  // Read-only: closing loses nothing.
  if (body_) (void)body_->Close();
  body_.reset();
}

Error ArchiveReader::openBody(size_t entry) {
  if (body_ && bodyEntry_ == entry) return Error();
  closeBody();
  auto [r, err] = files_.Open(layout_.EntryAt(entry));
  if (err) return err;
  body_ = std::move(r);
  bodyEntry_ = entry;
  return Error();
}

Error ArchiveReader::copyBody(int64_t off, char* buf, size_t n) {
  if (auto [p, err] = body_->Seek(off, 0); err) return err;
  size_t got = 0;
  while (got < n) {
    auto [k, err] = body_->Read(buf + got, n - got);
    got += k;
    if (got == n) break;
    if (err) return err.Is(errors::ErrEOF) ? errShortFile : err;
  }
  return Error();
}

std::pair<size_t, Error> ArchiveReader::Read(char* buf, size_t n) {
  auto [p, err] = next(buf, n, false);
  return {p.n, err};
}

std::pair<io::Piece, Error> ArchiveReader::ReadPiece(char* buf, size_t n) { return next(buf, n, true); }

std::pair<io::Piece, Error> ArchiveReader::next(char* buf, size_t n, bool regions) {
  if (err_) return {io::Piece{}, err_};
  auto fail = [this](Error err) {
    err_ = err;
    closeBody();
    return std::pair<io::Piece, Error>{io::Piece{}, err};
  };
  auto done = [this](io::Piece p) {
    return std::pair<io::Piece, Error>{p, pos_ >= end_ ? errors::ErrEOF : Error()};
  };
  if (pos_ >= end_) {
    closeBody();
    return {io::Piece{}, errors::ErrEOF};
  }
  crcs_.Progress(pos_);
  size_t filled = 0;
  while (filled < n && pos_ < end_) {
    const Layout::Segment s = layout_.At(pos_);
    const int64_t segEnd = std::min(s.start + s.length, end_);
    if (s.part == Layout::Part::Body) {
      const int64_t len = segEnd - pos_;
      const bool inline_ = len <= kInlineBody && len <= int64_t(n - filled);
      if (regions && !inline_) {
        // Bytes gathered so far go first; the region in the next call.
        if (filled > 0) break;
        if (Error err = openBody(s.entry)) return fail(err);
        io::Piece p;
        p.fd = body_->Fd();
        p.offset = pos_ - s.start;
        p.length = std::min(len, kMaxRegion);
        pos_ += p.length;
        return done(p);
      }
      const size_t k = size_t(std::min<int64_t>(len, int64_t(n - filled)));
      if (Error err = openBody(s.entry)) return fail(err);
      if (Error err = copyBody(pos_ - s.start, buf + filled, k)) return fail(err);
      filled += k;
      pos_ += int64_t(k);
      continue;
    }
    if (scratchStart_ != s.start) {
      uint32_t crc = 0;
      if (s.part == Layout::Part::Descriptor || s.part == Layout::Part::Central) {
        if (layout_.EntryAt(s.entry).HasBody()) {
          if (s.part == Layout::Part::Descriptor) closeBody();  // its body is behind
          auto [c, err] = crcs_.Crc(s.entry);
          if (err) return fail(err);
          crc = c;
        }
      }
      scratch_.clear();
      layout_.Render(s, crc, scratch_);
      scratchStart_ = s.start;
    }
    const size_t k = size_t(std::min<int64_t>(segEnd - pos_, int64_t(n - filled)));
    std::memcpy(buf + filled, scratch_.data() + (pos_ - s.start), k);
    filled += k;
    pos_ += int64_t(k);
  }
  io::Piece p;
  p.n = filled;
  return done(p);
}

}  // namespace zip
