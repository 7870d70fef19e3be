#include "src/sniff/sniff.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

TEST(DetectContentType, Table) {
  struct {
    std::string data;
    const char* want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n", "text/plain; charset=utf-8"},
      {"caf\xc3\xa9 \x1b[0m", "text/plain; charset=utf-8"},  // ESC (0x1B) is allowed
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"text then \x00 nul"s, "application/octet-stream"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \n<HtMl><body>", "text/html; charset=utf-8"},
      {"<p>para</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // "<p" needs a space or ">" after it
      {"<html", "text/plain; charset=utf-8"},  // nor does the text end the tag
      {"\t<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
      {"\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
      {"\xef\xbb\xbf" "abc", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xff\xd8\xff\xe0"s, "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {"GIF87a....", "image/gif"},
      {"BM\x00\x00"s, "image/bmp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\x00\x00\x00" "AVI LIST"s, "video/avi"},
      {"FORM\x00\x00\x00\x00" "AIFF"s, "audio/aiff"},
      {"ID3\x03\x00"s, "audio/mpeg"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp41isom"s, "video/mp4"},
      {"\x1a\x45\xdf\xa3\x01"s, "video/webm"},
      {std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"\x00\x01\x00\x00\x00"s, "font/ttf"},
      {"OTTO\x00"s, "font/otf"},
      {"ttcf\x00"s, "font/collection"},
      {"wOFF\x00"s, "font/woff"},
      {"wOF2\x00"s, "font/woff2"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1a\x07\x00"s, "application/x-rar-compressed"},
      {"Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00" "asm\x01\x00"s, "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff::DetectContentType(c.data), c.want) << c.data;
}

// Text that matches no signature stays text unless it holds one of the
// binary control bytes; tab, line feed, form feed, carriage return, escape
// and delete are text.
TEST(DetectContentType, ControlBytesThatMakeBinary) {
  const std::string textControls = "\t\n\x0c\r\x1b\x7f";
  for (int b = 0; b <= 0x7F; ++b) {
    if (b >= 0x20 && b < 0x7F) continue;
    const bool binary = textControls.find(char(b)) == std::string::npos;
    const std::string data = "plain words " + std::string(1, char(b)) + " more words";
    EXPECT_EQ(sniff::DetectContentType(data), binary ? "application/octet-stream" : "text/plain; charset=utf-8")
        << "byte " << b;
  }
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  EXPECT_EQ(sniff::DetectContentType(text + std::string(10, '\x00')), "text/plain; charset=utf-8");
  EXPECT_EQ(sniff::DetectContentType(std::string(511, 'a') + '\x00'), "application/octet-stream");
  // A box size past what was read is no mp4.
  std::string mp4 = "\x00\x00\x03\x00" "ftypmp42"s;
  EXPECT_EQ(sniff::DetectContentType(mp4 + std::string(20, '\x00')), "application/octet-stream");
}

}  // namespace
