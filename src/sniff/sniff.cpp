/*
 * Guesses a MIME type from the leading bytes of some content. DetectContentType cuts the data to a
 * sniffing window, finds the first non-whitespace byte, and hands both to Match for one signature
 * after another from a fixed table. The first signature that matches decides the answer, so table
 * order is part of the behaviour. Nothing is kept between calls except that table, which is built
 * once.
 */
#include "src/sniff/sniff.h"

#include <cstdint>
#include <vector>

namespace sniff {

namespace {

using namespace std::string_view_literals;

// Vertical tab (0x0B) is left out, and the Text check below rejects it as binary.
bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

struct Sig {
  enum Kind { Exact, Masked, HTML, MP4, Text } kind;
  std::string_view pat;
  std::string_view mask;
  // Read for Masked only: HTML and Text start from the first non-whitespace byte regardless, while
  // Exact and MP4 start at byte 0.
  bool skip_ws;
  const char* ct;
};

const char* Match(const Sig& s, std::string_view data, size_t first_non_ws) {
  switch (s.kind) {
    case Sig::Exact:
      return data.substr(0, s.pat.size()) == s.pat ? s.ct : nullptr;
    case Sig::Masked: {
      if (s.skip_ws) data = data.substr(first_non_ws);
      // Data must cover the whole pattern, even positions whose mask is zero: a two-byte FE FF
      // fails the four-byte UTF-16BE entry.
      if (s.pat.size() != s.mask.size() || data.size() < s.pat.size()) return nullptr;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        // The mask is applied to the data alone, so a pattern must hold zero wherever its mask
        // does, or it can never match.
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i])) {
          return nullptr;
        }
      }
      return s.ct;
    }
    case Sig::HTML: {
      data = data.substr(first_non_ws);
      // The extra byte is the tag terminator checked at the end. It keeps "<B" from matching
      // "<BODY", where 'O' follows.
      if (data.size() < s.pat.size() + 1) return nullptr;
      for (size_t i = 0; i < s.pat.size(); ++i) {
        auto b = static_cast<unsigned char>(s.pat[i]);
        auto db = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 folds lower case to upper: 'h' (0x68) becomes 'H' (0x48). Other
        // pattern characters, such as the '1' in "<H1", must match exactly.
        if (b >= 'A' && b <= 'Z') db &= 0xDF;
        if (b != db) return nullptr;
      }
      return IsTT(static_cast<unsigned char>(data[s.pat.size()])) ? s.ct : nullptr;
    }
    case Sig::MP4: {
      if (data.size() < 12) return nullptr;
      uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                     static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
      // The whole box must lie inside the window, which also keeps every substr below in range. A
      // size of 00 00 00 18 is 24, giving brands at offsets 8, 16 and 20.
      if (data.size() < box || box % 4 != 0) return nullptr;
      if (data.substr(4, 4) != "ftyp") return nullptr;
      for (size_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the minor version
        // Three bytes are compared, so "mp41" and "mp42" both match.
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
      return nullptr;
    }
    case Sig::Text:
      for (size_t i = first_non_ws; i < data.size(); ++i) {
        // Unsigned matters here: as negative chars, bytes from 0x80 up would pass the <= 0x08 test
        // and UTF-8 text would count as binary.
        auto b = static_cast<unsigned char>(data[i]);
        if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return nullptr;
      }
      return "text/plain; charset=utf-8";
  }
  return nullptr;
}

constexpr const char* kHTML = "text/html; charset=utf-8";

Sig H(std::string_view p) { return {Sig::HTML, p, {}, false, kHTML}; }
Sig E(std::string_view p, const char* ct) { return {Sig::Exact, p, {}, false, ct}; }
// Takes the mask before the pattern, the reverse of Sig's field order; swapping them still
// compiles.
Sig M(std::string_view mask, std::string_view p, const char* ct, bool ws = false) {
  return {Sig::Masked, p, mask, ws, ct};
}

// Text must stay last, since it would also accept "%PDF-" or "GIF89a". Patterns with zero bytes
// need the sv suffix or an explicit length, otherwise they end at the first zero.
const std::vector<Sig>& Sigs() {
  static const std::vector<Sig> sigs = {
      H("<!DOCTYPE HTML"), H("<HTML"), H("<HEAD"), H("<SCRIPT"), H("<IFRAME"), H("<H1"), H("<DIV"),
      H("<FONT"), H("<TABLE"), H("<A"), H("<STYLE"), H("<TITLE"), H("<B"), H("<BODY"), H("<BR"),
      H("<P"), H("<!--"),
      M("\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, "text/xml; charset=utf-8", true),
      E("%PDF-"sv, "application/pdf"),
      E("%!PS-Adobe-"sv, "application/postscript"),
      // Byte-order marks.
      M("\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
      M("\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"),
      M("\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"),
      // Images.
      E("\x00\x00\x01\x00"sv, "image/x-icon"),
      E("\x00\x00\x02\x00"sv, "image/x-icon"),
      E("BM"sv, "image/bmp"),
      E("GIF87a"sv, "image/gif"),
      E("GIF89a"sv, "image/gif"),
      M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv,
        "image/webp"),
      E("\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"),
      E("\xFF\xD8\xFF"sv, "image/jpeg"),
      // Audio and video.
      M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, "audio/aiff"),
      M("\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"),
      M("\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"),
      M("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"),
      M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, "video/avi"),
      M("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, "audio/wave"),
      {Sig::MP4, {}, {}, false, "video/mp4"},
      E("\x1A\x45\xDF\xA3"sv, "video/webm"),
      // Fonts: 34 bytes of anything, then "LP".
      M(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF\xFF", 36),
        std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP", 36),
        "application/vnd.ms-fontobject"),
      E("\x00\x01\x00\x00"sv, "font/ttf"),
      E("OTTO"sv, "font/otf"),
      E("ttcf"sv, "font/collection"),
      E("wOFF"sv, "font/woff"),
      E("wOF2"sv, "font/woff2"),
      // Archives.
      E("\x1F\x8B\x08"sv, "application/x-gzip"),
      E("PK\x03\x04"sv, "application/zip"),
      E("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      E("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      E("\x00\x61\x73\x6D"sv, "application/wasm"),
      {Sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return sigs;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  // All-whitespace or empty data leaves this equal to the size; the Text check then has nothing to
  // reject and reports text/plain.
  size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;
  for (const auto& s : Sigs()) {
    if (const char* ct = Match(s, data, first)) return ct;
  }
  return "application/octet-stream";
}

}  // namespace sniff
