#include "src/zip/serve_zip.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "src/handlers/util/util.h"
#include "src/zip/archive_reader.h"
#include "src/zip/collect.h"
#include "src/zip/crc_worker.h"
#include "src/zip/file_source.h"
#include "src/zip/single_range.h"

namespace zip {

const Error ErrUnsatisfiable = Error::New("zip: requested range not satisfiable");

namespace {

// The reply for a failure found before anything was sent.
std::pair<bool, Error> refuse(web::Context& c, const Error& err) {
  int code = 500;
  if (err.Is(ErrNoEntries) || err.Is(ErrNotOneFolder) || err.Is(ErrNameTooLong)) {
    code = 400;
  } else if (err.IsNotExist()) {
    code = 404;
  }
  c.JSON(util::ErrResp(c, code, err));
  return {false, err};
}

void appendNum(std::string& s, int64_t v) {
  s += std::to_string(v);
  s.push_back('\0');
}

}  // namespace

std::string ArchiveETag(const std::vector<Entry>& entries) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // OpenSSL without SHA-256 is a broken installation, not a request's fault.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256 unavailable");
  std::string rec;
  for (const Entry& e : entries) {
    rec.assign(e.name);
    rec.push_back('\0');
    appendNum(rec, e.isDir ? 1 : 0);
    appendNum(rec, e.size);
    appendNum(rec, e.modSec);
    appendNum(rec, e.modNsec);
    EVP_DigestUpdate(ctx.get(), rec.data(), rec.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string tag = "\"zip-";
  for (unsigned i = 0; i < 16 && i < len; i++) {
    tag.push_back(kHex[md[i] >> 4]);
    tag.push_back(kHex[md[i] & 15]);
  }
  tag.push_back('"');
  return tag;
}

std::string AttachmentDisposition(std::string_view name) {
  std::string ascii, utf8;
  static const char* kHex = "0123456789ABCDEF";
  for (size_t i = 0; i < name.size(); i++) {
    const unsigned char b = static_cast<unsigned char>(name[i]);
    // RFC 8187's attr-char is sent as it is; every other byte escaped.
    const bool attr = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      std::string_view("!#$&+-.^_`|~").find(char(b)) != std::string_view::npos;
    if (attr) {
      utf8.push_back(char(b));
    } else {
      utf8.push_back('%');
      utf8.push_back(kHex[b >> 4]);
      utf8.push_back(kHex[b & 15]);
    }
    if (b >= 0x80 && b < 0xC0) continue;  // one "_" per multi-byte character
    const bool plain = b >= 0x20 && b < 0x7F && b != '"' && b != '\\' && b != '%';
    ascii.push_back(plain ? char(b) : '_');
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + utf8;
}

std::pair<bool, Error> ServeZip(web::Context& c, fs::ISimpleFS& fsys, const std::vector<std::string>& fsPaths,
                                std::string archiveName) {
  auto [entries, cerr] = CollectEntries(fsys, fsPaths);
  if (cerr) return refuse(c, cerr);
  const std::string etag = ArchiveETag(entries);
  auto [layout, lerr] = Layout::Build(std::move(entries));
  if (lerr) return refuse(c, lerr);
  const int64_t size = layout.Size();

  std::vector<std::pair<std::string, std::string>> extra{
      {"Accept-Ranges", "bytes"},
      {"ETag", etag},
      {"Content-Disposition", AttachmentDisposition(archiveName)},
      {"X-Content-Type-Options", "nosniff"},
  };
  // A range of another archive (the tree changed since the client's first
  // part) would splice two archives: If-Range must name this one.
  RangeAsk ask;
  const std::string rangeVal = c.GetHeader("Range");
  if (!rangeVal.empty()) {
    const std::string ifRange = c.GetHeader("If-Range");
    if (ifRange.empty() || ifRange == etag) ask = ParseSingleRange(rangeVal, size);
  }
  if (ask.kind == RangeAsk::Unsatisfiable) {
    c.SetHeader("Content-Range", "bytes */" + std::to_string(size));
    c.SetHeader("Accept-Ranges", "bytes");
    c.JSON(util::ErrResp(c, 416, ErrUnsatisfiable));
    return {false, ErrUnsatisfiable};
  }
  int code = 200;
  int64_t start = 0, end = size;
  if (ask.kind == RangeAsk::One) {
    code = 206;
    start = ask.first;
    end = ask.last + 1;
    extra.emplace_back("Content-Range", "bytes " + std::to_string(ask.first) + "-" + std::to_string(ask.last) + "/" +
                                            std::to_string(size));
  }

  FileSource files(fsys);
  // Declared before the reader: the reader stops asking before the worker
  // is stopped and joined.
  CrcWorker crcs(layout, files, start, end);
  ArchiveReader reader(layout, files, crcs, start, end);
  Error err = c.DataFromPieces(code, end - start, "application/zip", reader, extra);
  if (err) {
    c.AddError(err);
    return {false, err};
  }
  return {code == 200, Error()};
}

}  // namespace zip
