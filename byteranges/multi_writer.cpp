#include "byteranges/multi_writer.h"

namespace byteranges {

Writer::Writer(io::ReadSeeker& s, std::vector<Part> ps, std::string b)
    : src(s), pipe_(std::make_unique<Pipe>()), boundary(std::move(b)), parts(std::move(ps)) {}

int64_t Writer::ContentLength() const {
  Buffer scratch;
  int64_t body = 0;
  for (const Part& p : parts) {
    (void)WritePartHeader(scratch, p);  // a buffer takes every write
    body += p.Length();
  }
  scratch.Write("\r\n--" + boundary + "--");
  return int64_t(scratch.size()) + body - 2;
}

Error Writer::WritePartHeader(Sink& w, const Part& part) const {
  return w.Write("\r\n--" + boundary + "\r\n" + "Content-Type: application/octet-stream\r\n" +
                 "Content-Range: " + contentRangeValue(part) + "\r\n" + "\r\n")
      .second;
}

namespace {

// Gathers part headers and short parts into one pipe write, so that many
// small parts cost one hand-over instead of two each. Bounded: what does not
// fit goes to the pipe as it is, and file regions pass straight through.
class gatherer : public Sink {
 public:
  using Sink::Write;
  explicit gatherer(Pipe& pipe) : pipe_(pipe) {}

  std::pair<size_t, Error> Write(const char* buf, size_t n) override {
    if (buf_.size() + n > kGather) {
      if (Error err = Flush()) return {0, err};
      if (n >= kGather) return pipe_.Write(buf, n);
    }
    buf_.append(buf, n);
    return {n, Error()};
  }
  bool AcceptsRegions() const override { return true; }
  std::pair<int64_t, Error> WriteRegion(int fd, int64_t off, int64_t len) override {
    if (Error err = Flush()) return {0, err};
    return pipe_.WriteRegion(fd, off, len);
  }
  Error Flush() {
    if (buf_.empty()) return Error();
    auto [n, err] = pipe_.Write(buf_.data(), buf_.size());
    buf_.clear();
    return err;
  }

 private:
  static constexpr size_t kGather = 64 * 1024;
  Pipe& pipe_;
  std::string buf_;
};

}  // namespace

Error Writer::WriteMultiParts() {
  gatherer out(*pipe_);
  for (const Part& p : parts) {
    Error err = WritePartHeader(out, p);
    if (!err) err = writePartBody(src, out, p);
    if (err) {
      // The bytes gathered before the failure still reach the consumer; the
      // failure itself is what the caller needs to hear.
      (void)out.Flush();
      return err;
    }
  }
  return out.Flush();
}

Error Writer::Close() {
  if (Error err = Write("\r\n--" + boundary + "--").second) return err;
  pipe_->CloseWrite();
  return Error();
}

std::unique_ptr<Writer> NewWriterWithBoundary(io::ReadSeeker& src, std::vector<Part> parts,
                                              std::string boundary) {
  return std::make_unique<Writer>(src, std::move(parts), std::move(boundary));
}

}  // namespace byteranges
