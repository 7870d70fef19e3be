#include "byteranges/multi_writer.h"

namespace byteranges {

Writer::Writer(ReadSeeker& s, std::vector<Part> ps, std::string b)
    : src(s), pipe_(std::make_unique<Pipe>()), boundary(std::move(b)), parts(std::move(ps)) {}

int64_t Writer::ContentLength() const {
  Buffer scratch;
  int64_t body = 0;
  for (const Part& p : parts) {
    WritePartHeader(scratch, p);
    body += p.Length();
  }
  scratch.Write("\r\n--" + boundary + "--");
  return int64_t(scratch.size()) + body - 2;
}

Error Writer::WritePartHeader(Sink& w, const Part& part) const {
  w.Write("\r\n--" + boundary + "\r\n" + "Content-Type: application/octet-stream\r\n" +
          "Content-Range: " + contentRangeValue(part) + "\r\n" + "\r\n");
  return Error();
}

Error Writer::WriteMultiParts() {
  for (const Part& p : parts) {
    WritePartHeader(*this, p);
    if (Error err = writePartBody(src, *this, p)) return err;
  }
  return Error();
}

Error Writer::Close() {
  if (Error err = Write("\r\n--" + boundary + "--").second) return err;
  pipe_->CloseWrite();
  return Error();
}

std::unique_ptr<Writer> NewWriterWithBoundary(ReadSeeker& src, std::vector<Part> parts,
                                              std::string boundary) {
  return std::make_unique<Writer>(src, std::move(parts), std::move(boundary));
}

}  // namespace byteranges
