// Text helpers: durations, quoting, escaping, path cleaning, padding.
#include "src/web/util.h"

#include <gtest/gtest.h>

namespace {

TEST(FormatDuration, WritesTheUsualUnits) {
  struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1000, "1µs"},
      {1500, "1.5µs"},
      {123456, "123.456µs"},
      {1000000, "1ms"},
      {1234567, "1.234567ms"},
      {999999999, "999.999999ms"},
      {1000000000, "1s"},
      {1500000000, "1.5s"},
      {60LL * 1000000000, "1m0s"},
      {123500000000LL, "2m3.5s"},
      {3605LL * 1000000000, "1h0m5s"},
      {-1500, "-1.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(web::FormatDuration(c.ns), c.want) << c.ns;
}

TEST(PadCodePoints, CountsCharactersNotBytes) {
  // "1.5µs" is five characters and six bytes.
  EXPECT_EQ(web::PadCodePoints("1.5µs", 13, false), "        1.5µs");
  EXPECT_EQ(web::PadCodePoints("1.5ms", 13, false), "        1.5ms");
  EXPECT_EQ(web::PadCodePoints("GET", 7, true), "GET    ");
  EXPECT_EQ(web::PadCodePoints("a-long-method", 7, true), "a-long-method");
  // A byte that begins no valid character (here from a client's
  // X-Forwarded-For) still takes one column.
  EXPECT_EQ(web::PadCodePoints("\xb5\xb5", 4, false), "  \xb5\xb5");
  EXPECT_EQ(web::PadCodePoints("\xc3" "a", 4, false), "  \xc3" "a");
}

TEST(QuoteString, EscapesQuotesBackslashesAndControls) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/v1/fs/files", "\"/v1/fs/files\""},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/x\ny\tz\x01", "\"/x\\ny\\tz\\x01\""},
      {"/\x7f", "\"/\\x7f\""},
      {"/caf\xc3\xa9", "\"/caf\xc3\xa9\""},
      {"/bad\xff", "\"/bad\\xff\""},
      {"/\xe2\x80\xa8", "\"/\\u2028\""},
      // Spaces other than the ASCII one do not show: no-break, em, ideographic.
      {"/a\xc2\xa0" "b", "\"/a\\u00a0b\""},
      {"/\xe2\x80\x83\xe3\x80\x80", "\"/\\u2003\\u3000\""},
      {"/\xe1\x9a\x80\xe2\x80\xaf\xe2\x81\x9f", "\"/\\u1680\\u202f\\u205f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(web::QuoteString(c.in), c.want) << c.in;
}

// The escapes of QuoteString without the quotes: quotes and backslashes
// stay, so an ordinary text is unchanged; nothing can end the line.
TEST(Escaped, EscapesControlsKeepsTheRest) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"open files/a b: No such file or directory", "open files/a b: No such file or directory"},
      {"parsing \"x\": invalid syntax", "parsing \"x\": invalid syntax"},
      {"C:\\dir", "C:\\dir"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\nError #01: forged", "a\\nError #01: forged"},
      {"a\r\x1b[31mred\t", "a\\r\\x1b[31mred\\t"},
      {std::string("nul\x00" "del\x7f", 8), "nul\\x00del\\x7f"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
      {"bad\xff\xc3", "bad\\xff\\xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web::Escaped(c.in), c.want) << c.in;
    std::string out = "x";
    web::AppendEscaped(out, c.in);
    EXPECT_EQ(out, "x" + c.want);
  }
}

TEST(QueryEscape, RoundTripsAndFailsOnBadEscapes) {
  EXPECT_EQ(web::QueryEscape("a b&c=d/é~._-"), "a+b%26c%3Dd%2F%C3%A9~._-");
  for (std::string s : {"", "plain", "with space", "sym!@#$%^&*()+=", "\x01\xff"}) {
    auto [back, err] = web::QueryUnescape(web::QueryEscape(s));
    EXPECT_FALSE(err);
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(web::QueryUnescape("%zz").second.Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(web::QueryUnescape("ab%4").second.Message(), "invalid URL escape \"%4\"");
  EXPECT_EQ(web::QueryUnescape("a+b%20c").first, "a b c");
  EXPECT_FALSE(web::PathUnescape("/a%2").has_value());
  EXPECT_EQ(*web::PathUnescape("/a+b%2Fc"), "/a+b/c");
}

TEST(QueryValue, FirstValueDecoded) {
  EXPECT_EQ(web::QueryValue("fp=%2Fa%20b&fp=second", "fp"), "/a b");
  EXPECT_EQ(web::QueryValue("x=1&fp=", "fp"), "");
  EXPECT_EQ(web::QueryValue("bad=%zz&fp=ok", "fp"), "ok");
  EXPECT_EQ(web::QueryValue("a;b=1&fp=2", "fp"), "2");
  EXPECT_EQ(web::QueryValue("", "fp"), "");
  EXPECT_EQ(web::QueryValue("fp", "fp"), "");
}

TEST(QueryValues, EveryValueInOrderWithTheSameSkips) {
  using V = std::vector<std::string>;
  EXPECT_EQ(web::QueryValues("fp=%2Fa%20b&x=1&fp=second&fp=", "fp"), (V{"/a b", "second", ""}));
  EXPECT_EQ(web::QueryValues("fp=%zz&a;fp=1&fp=ok&fp", "fp"), (V{"ok", ""}));
  EXPECT_EQ(web::QueryValues("x=1", "fp"), V{});
  EXPECT_EQ(web::QueryValues("", "fp"), V{});
}

TEST(HTTPDate, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(web::HTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto t = web::ParseHTTPDate(s);
    ASSERT_TRUE(t.has_value()) << s;
    EXPECT_EQ(*t, 784111777) << s;
  }
  EXPECT_FALSE(web::ParseHTTPDate("yesterday").has_value());
}

}  // namespace
