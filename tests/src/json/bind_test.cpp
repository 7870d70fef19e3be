// Binding a body's members to a record: reading (the syntax messages,
// mending of bad UTF-8 and lone surrogates), the texts left in the body,
// and member-by-member assignment.
#include "src/json/bind.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "src/base/equal_fold.h"
#include "src/json/read.h"

namespace {

using errors::Error;

// A body and the texts its bindings keep, as a request context holds them:
// Context::BindJSON reads and assigns the same way (ContextBase goes
// through json::bind::ReadAndAssign with texts that last the request).
struct Request {
  std::string body;
  std::deque<std::string> keep;

  template <class T>
  Error BindJSON(T& out, std::initializer_list<json::bind::Field<T>> fields) {
    const std::vector<json::bind::Field<T>> fs(fields);
    return json::bind::ReadAndAssign(body, keep, [&](const std::vector<json::Member>& members) {
      return json::bind::AssignAll(out, fs, members);
    });
  }
};

struct LoginReq {
  std::string User;
  std::string Pwd;
  int64_t Size = 0;
  bool Flag = false;
  double Ratio = 0;
};

Error Bind(const std::string& body, LoginReq& r) {
  Request c;
  c.body = body;
  return c.BindJSON(r, {{"user", &LoginReq::User},
                        {"pwd", &LoginReq::Pwd},
                        {"size", &LoginReq::Size},
                        {"flag", &LoginReq::Flag},
                        {"ratio", &LoginReq::Ratio}});
}

struct ChunkReq {
  std::string Path;
  std::string_view Content;
  std::string Copy;
  int64_t Offset = 0;
};

Error BindChunk(Request& c, ChunkReq& r) {
  return c.BindJSON(r, {{"path", &ChunkReq::Path},
                        {"content", &ChunkReq::Content},
                        {"copy", &ChunkReq::Copy},
                        {"offset", &ChunkReq::Offset}});
}

bool InBody(const Request& c, std::string_view v) {
  return v.data() >= c.body.data() && v.data() + v.size() <= c.body.data() + c.body.size();
}

TEST(BindJSON, MatchesMembersWithoutCaseAndKeepsTheLaterOne) {
  LoginReq r;
  ASSERT_FALSE(Bind(R"({"USER":"a","User":"b","pwd":"p","other":[1,2],"SIZE":42,"flag":true,"ratio":2})", r));
  EXPECT_EQ(r.User, "b");
  EXPECT_EQ(r.Pwd, "p");
  EXPECT_EQ(r.Size, 42);
  EXPECT_TRUE(r.Flag);
  EXPECT_EQ(r.Ratio, 2.0);
  // Members are assigned in the order they are written, a key that comes
  // twice included: the one written last wins, whatever its spelling.
  struct {
    std::string body, want;
  } order[] = {
      {R"({"user":"a","User":"b","user":"c"})", "c"},
      {R"({"User":"a","user":"b","User":"c","pwd":"p","user":"d"})", "d"},
      {R"({"user":"a","user":"b","USER":"c","user":"d","USER":"e"})", "e"},
      {R"({"user":"a","user":null})", "a"},
  };
  for (const auto& c : order) {
    LoginReq got;
    ASSERT_FALSE(Bind(c.body, got)) << c.body;
    EXPECT_EQ(got.User, c.want) << c.body;
  }
}

TEST(BindJSON, NullLeavesAMemberAndTrailingDataIsIgnored) {
  LoginReq r;
  r.User = "kept";
  r.Size = 7;
  ASSERT_FALSE(Bind(" {\"user\":null,\"size\":null,\"pwd\":\"x\"} trailing garbage {", r));
  EXPECT_EQ(r.User, "kept");
  EXPECT_EQ(r.Size, 7);
  EXPECT_EQ(r.Pwd, "x");
}

TEST(BindJSON, RefusesWhatDoesNotFit) {
  struct {
    std::string body;
    std::string want;  // error text, or its start when ending in "*"
  } cases[] = {
      {"", "EOF"},
      {"  \n\t ", "EOF"},
      {"{\"user\":", "unexpected EOF"},
      {"{\"user\":\"abc", "unexpected EOF"},
      {"{'user':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"user\":x}", "invalid character 'x' looking for beginning of value"},
      {"abc", "invalid character 'a' looking for beginning of value"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element"},
      {"{\"a\":\"x\ty\"}", "invalid character '\\t' in string literal"},
      {"{\"a\":\"\\q\"}", "invalid character 'q' in string escape code"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape"},
      {"{\"a\":-x}", "invalid character 'x' in numeric literal"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal"},
      {"{\"a\":1e}", "invalid character '}' in exponent of numeric literal"},
      {"{\"a\":tru}", "invalid character '}' in literal true (expecting 'e')"},
      {"{\"a\":nul1}", "invalid character '1' in literal null (expecting 'l')"},
      {"{\"a\":fals}", "invalid character '}' in literal false (expecting 'e')"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair"},
      {"{\"a\":\x01}", "invalid character '\\x01' looking for beginning of value"},
      // A byte past ASCII is shown as the code point of its value (0xC3: U+00C3).
      {"{\"a\":\xc3\xa9}", "invalid character '\xc3\x83' looking for beginning of value"},
      {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{\"a\":[", "unexpected EOF"},
      {"null", "json: cannot unmarshal null into an object"},
      {"[1]", "json: cannot unmarshal array into an object"},
      {"\"str\"", "json: cannot unmarshal string into an object"},
      {R"({"user":1})", "json: cannot unmarshal number into field user of type string"},
      {R"({"size":"1"})", "json: cannot unmarshal string into field size of type int64"},
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into field size of type int64"},
      {R"({"size":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field size of type int64"},
      // A number is named as it was written, not as it was read.
      {R"({"size":99999999999999999999})", "json: cannot unmarshal number 99999999999999999999 into field size of type int64"},
      {R"({"size":-9223372036854775809})", "json: cannot unmarshal number -9223372036854775809 into field size of type int64"},
      {R"({"size":1.0})", "json: cannot unmarshal number 1.0 into field size of type int64"},
      {R"({"size":-0.0})", "json: cannot unmarshal number -0.0 into field size of type int64"},
      {R"({"size":1E2})", "json: cannot unmarshal number 1E2 into field size of type int64"},
      // Beyond the range of a double: refused, not read as infinity.
      {R"({"size":1e400})", "json: cannot unmarshal number 1e400 into field size of type int64"},
      {R"({"ratio":1e400})", "json: cannot unmarshal number 1e400 into field ratio of type float64"},
      {R"({"ratio":-1e400})", "json: cannot unmarshal number -1e400 into field ratio of type float64"},
      {"{\"ratio\":1" + std::string(400, '0') + "}", "json: cannot unmarshal number 1" + std::string(400, '0') + " into field ratio of type float64"},
      // Every member counts, also one whose key comes again later.
      {R"({"user":5,"user":"a"})", "json: cannot unmarshal number into field user of type string"},
      {R"({"size":"1","SIZE":1})", "json: cannot unmarshal string into field size of type int64"},
      {R"({"flag":1})", "json: cannot unmarshal number into field flag of type bool"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into field ratio of type float64"},
      {R"({"pwd":{}})", "json: cannot unmarshal object into field pwd of type string"},
  };
  for (const auto& c : cases) {
    LoginReq r;
    Error err = Bind(c.body, r);
    ASSERT_TRUE(err) << c.body;
    if (!c.want.empty() && c.want.back() == '*') {
      EXPECT_EQ(err.Message().substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << c.body;
    } else {
      EXPECT_EQ(err.Message(), c.want) << c.body;
    }
  }
  LoginReq r;
  EXPECT_TRUE(Bind("", r).Is(errors::ErrEOF));
}

TEST(BindJSON, AcceptsBigIntegersAndDeepNesting) {
  LoginReq r;
  ASSERT_FALSE(Bind(R"({"size":9223372036854775807,"ratio":-3})", r));
  EXPECT_EQ(r.Size, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(r.Ratio, -3.0);
  ASSERT_FALSE(Bind(R"({"size":-0,"ratio":1e-400,"other":1e400})", r));
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.Ratio, 0.0);
  std::string deep = "{\"x\":" + std::string(500, '[') + std::string(500, ']') + ",\"user\":\"u\"}";
  ASSERT_FALSE(Bind(deep, r));
  EXPECT_EQ(r.User, "u");
  // Invalid UTF-8 inside a text becomes U+FFFD.
  ASSERT_FALSE(Bind("{\"user\":\"a\xff" "b\"}", r));
  EXPECT_EQ(r.User, "a\xef\xbf\xbd" "b");
}

// A \u escape of half a surrogate pair stands for no character: it becomes
// U+FFFD, as a broken UTF-8 sequence does, and the text is still taken.
TEST(BindJSON, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const std::string fffd = "\xef\xbf\xbd";
  struct {
    std::string text;  // as written between the quotes
    std::string want;
  } cases[] = {
      {R"(\ud800)", fffd},
      {R"(a\uDBFFb)", "a" + fffd + "b"},
      {R"(\udc00x)", fffd + "x"},
      {R"(\ud800\u0041)", fffd + "A"},
      {R"(\ud800\ud800)", fffd + fffd},
      {R"(\udc00\ud800\udc00)", fffd + "\xf0\x90\x80\x80"},
      {R"(\ud800\n)", fffd + "\n"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\udbff\udfff)", "\xf4\x8f\xbf\xbf"},
      {R"(\\ud800)", "\\ud800"},  // an escaped backslash, then plain letters
      {R"(\\\ud800)", "\\" + fffd},
      {std::string(5000, 'q') + R"(\udfff)", std::string(5000, 'q') + fffd},
  };
  for (const auto& c : cases) {
    LoginReq r;
    ASSERT_FALSE(Bind("{\"user\":\"" + c.text + "\",\"pwd\":\"\\ud800\"}", r)) << c.text;
    EXPECT_EQ(r.User, c.want) << c.text;
    EXPECT_EQ(r.Pwd, fffd) << c.text;
    ChunkReq chunk;
    Request ctx;
    ctx.body = "{\"content\":\"" + c.text + "\"}";
    ASSERT_FALSE(BindChunk(ctx, chunk)) << c.text;
    EXPECT_TRUE(chunk.Content == c.want) << c.text;
  }
  // Around long texts, which are read from the body as they stand there.
  const std::string big(5000, 'b');
  Request ctx;
  ctx.body = "{\"content\":\"" + big + "\",\"path\":\"\\udc00\",\"copy\":\"" + big + "\\ud800\",\"x\":\"" + big + "\"}";
  ChunkReq chunk;
  ASSERT_FALSE(BindChunk(ctx, chunk));
  EXPECT_TRUE(chunk.Content == big);
  EXPECT_TRUE(InBody(ctx, chunk.Content));
  EXPECT_EQ(chunk.Path, fffd);
  EXPECT_EQ(chunk.Copy, big + fffd);
  // In a key too; outside a string the backslash is still refused.
  LoginReq r;
  ASSERT_FALSE(Bind(R"({"us\ud800er":"x","\u0075ser":"y"})", r));
  EXPECT_EQ(r.User, "y");
  EXPECT_EQ(Bind(R"({"user":\ud800})", r).Message(), "invalid character '\\\\' looking for beginning of value");
}

// The byte-at-a-time repair, as the reference the bound text must match:
// a byte that starts no well-formed sequence becomes U+FFFD, and the scan
// goes on with the next byte.
std::string ReferenceRepair(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    }
    size_t n = 0;
    uint32_t cp = 0, min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) { n = 2; cp = b0 & 0x1F; min = 0x80; }
    else if (b0 >= 0xE0 && b0 <= 0xEF) { n = 3; cp = b0 & 0x0F; min = 0x800; }
    else if (b0 >= 0xF0 && b0 <= 0xF4) { n = 4; cp = b0 & 0x07; min = 0x10000; }
    bool ok = n != 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.append("\xEF\xBF\xBD");
      ++i;
      continue;
    }
    out.append(s.data() + i, n);
    i += n;
  }
  return out;
}

// A JSON string literal holding exactly the bytes of `s` (bytes past ASCII raw).
std::string Literal(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

TEST(BindJSON, RepairsInvalidUTF8AnywhereInALongText) {
  // Sequences that are valid, cut short, overlong, surrogates, past U+10FFFF,
  // stray continuations and bad leads, each placed at every offset around the
  // word boundaries of a long ASCII run.
  const std::string pieces[] = {
      "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xef\xbf\xbd",
      "\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xf0\x8f\xbf\xbf",
      "\xed\xa0\x80", "\xed\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xfe", "\x80",
      "\xbf\xbf", "\xc3\x28", "\xe2\x28\xa1", "\xf0\x9f\x28\x80",
  };
  for (const auto& piece : pieces) {
    for (size_t at : {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 63, 100}) {
      for (size_t tail : {0, 1, 8, 40}) {
        std::string text = std::string(at, 'A') + piece + std::string(tail, 'z');
        LoginReq r;
        ASSERT_FALSE(Bind("{\"user\":" + Literal(text) + "}", r));
        EXPECT_EQ(r.User, ReferenceRepair(text)) << "piece at " << at << " tail " << tail;
      }
    }
  }
  // Random mixtures of ASCII runs and arbitrary bytes.
  uint64_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(seed >> 33);
  };
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int parts = 1 + next() % 12;
    for (int k = 0; k < parts; ++k) {
      if (next() % 2) text += std::string(next() % 70, static_cast<char>('a' + next() % 26));
      else if (next() % 3) text += pieces[next() % std::size(pieces)];
      else text += static_cast<char>(0x80 | next() % 128);
    }
    LoginReq r;
    ASSERT_FALSE(Bind("{\"user\":" + Literal(text) + "}", r));
    EXPECT_EQ(r.User, ReferenceRepair(text)) << Literal(text);
  }
  // Megabytes of base64 text pass unchanged, and the later spelling wins.
  std::string big(6 << 20, 'Q');
  for (size_t i = 0; i < big.size(); i += 77) big[i] = static_cast<char>("+/09az"[i % 6]);
  LoginReq r;
  ASSERT_FALSE(Bind("{\"user\":\"x\",\"USER\":\"" + big + "\"}", r));
  EXPECT_EQ(r.User, big);
  big[big.size() - 3] = '\xff';
  ASSERT_FALSE(Bind("{\"user\":\"" + big + "\"}", r));
  EXPECT_EQ(r.User.size(), big.size() + 2);
  EXPECT_EQ(r.User.substr(big.size() - 3, 3), "\xef\xbf\xbd");
}

// A string_view member gets the text itself, viewed in the body where it
// stands there unchanged and large, else a copy that lasts the request; a
// later member of the same name wins as for any other member.
TEST(BindJSON, ViewMembersGetTheTextAndLastTheRequest) {
  std::string big(100000, 'Q');
  for (size_t i = 0; i < big.size(); i += 13) big[i] = static_cast<char>("+/09az"[i % 6]);
  std::string big2 = big;
  big2[5] = 'z';
  struct Case {
    const char* name;
    std::string body;
    std::string want;
    bool viewed;  // the body's own bytes
  } cases[] = {
      {"large", "{\"content\":\"" + big + "\"}", big, true},
      {"small", R"({"content":"abc"})", "abc", false},
      {"escaped", "{\"content\":\"" + big + "\\/\"}", big + "/", false},
      {"escaped first", "{\"content\":\"\\/" + big + "\"}", "/" + big, false},
      {"later spelling", "{\"content\":\"" + big + "\",\"CONTENT\":\"" + big2 + "\"}", big2, true},
      {"same key, later small", "{\"content\":\"" + big + "\",\"content\":\"x\"}", "x", false},
      {"same key, later large", "{\"content\":\"x\",\"content\":\"" + big2 + "\"}", big2, true},
      {"same key twice large", "{\"content\":\"" + big + "\",\"content\":\"" + big2 + "\"}", big2, true},
      {"nested large elsewhere", "{\"o\":{\"content\":\"" + big2 + "\"},\"a\":[\"" + big2 + "\"],\"content\":\"" +
                                     big + "\"}", big, true},
      {"invalid UTF-8 repaired", "{\"content\":\"" + big + "\xff\"}", big + "\xef\xbf\xbd", false},
      {"null keeps", R"({"content":null})", "kept", false},
  };
  for (const auto& tc : cases) {
    Request c;
    c.body = tc.body;
    ChunkReq r;
    const std::string kept = "kept";
    r.Content = kept;
    ASSERT_FALSE(BindChunk(c, r)) << tc.name;
    EXPECT_TRUE(r.Content == tc.want) << tc.name << ": " << r.Content.size() << " bytes";
    EXPECT_EQ(InBody(c, r.Content), tc.viewed) << tc.name;
    // A second binding in the same request leaves the first one's texts be.
    ChunkReq again;
    c.body = R"({"content":"other","path":"p"})";
    if (!tc.viewed) {
      ASSERT_FALSE(BindChunk(c, again)) << tc.name;
      EXPECT_EQ(again.Content, "other");
      EXPECT_TRUE(r.Content == tc.want) << tc.name;
    }
  }
  // Types are refused as for a string member; the last of one key counts.
  Request c;
  ChunkReq r;
  c.body = "{\"content\":\"" + big + "\",\"content\":5}";
  EXPECT_EQ(BindChunk(c, r).Message(), "json: cannot unmarshal number into field content of type string");
  c.body = R"({"content":["x"]})";
  EXPECT_EQ(BindChunk(c, r).Message(), "json: cannot unmarshal array into field content of type string");
}

// The key and value texts of the members of the well-formed object that
// starts `body`, in the order written, found by following brackets and
// strings alone.
std::vector<std::pair<std::string_view, std::string_view>> SplitMembers(std::string_view body) {
  auto trim = [](std::string_view t) {
    while (!t.empty() && std::strchr(" \t\r\n", t.front()) != nullptr) t.remove_prefix(1);
    while (!t.empty() && std::strchr(" \t\r\n", t.back()) != nullptr) t.remove_suffix(1);
    return t;
  };
  std::vector<std::pair<std::string_view, std::string_view>> out;
  size_t start = body.find('{') + 1, colon = std::string_view::npos;
  int depth = 0;
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      for (++i; body[i] != '"'; ++i) {
        if (body[i] == '\\') ++i;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (depth > 0 && (c == '}' || c == ']')) {
      --depth;
    } else if (depth == 0 && c == ':' && colon == std::string_view::npos) {
      colon = i;
    } else if (depth == 0 && (c == ',' || c == '}')) {
      if (colon != std::string_view::npos) {
        out.emplace_back(trim(body.substr(start, colon - start)), trim(body.substr(colon + 1, i - colon - 1)));
      }
      if (c == '}') break;
      start = i + 1;
      colon = std::string_view::npos;
    }
  }
  return out;
}

// Large member texts are left out of the parsed document and read from the
// body; whatever the document, binding gives what parsing each member on its
// own and assigning them in the order written gives.
TEST(BindJSON, LeavingLargeTextsOutChangesNothing) {
  std::mt19937 rng(99);
  const std::string big(5000, 'b');
  const std::vector<std::string> keys = {"path", "PATH", "copy", "Copy", "offset", "content", "other", "co\\u0070y"};
  const std::vector<std::string> values = {
      "\"" + big + "\"", "\"" + big + "\\n\"", "\"\\t" + big + "\"", "\"s\"", "\"\"", "7", "-1", "null", "1.5", "true",
      "{\"copy\":\"" + big + "\"}", "[\"" + big + "\",1]", "\"" + std::string(4096, 'x') + "\"",
      "\"" + std::string(4095, 'y') + "\"", "\"" + big + "\xc3\"", "\"" + big + "\xc3\xa9\"",
      "\"\xe2\x82\xac" + big + "\"", "\"" + big.substr(0, 3000) + "\xff" + big + "\"", "\"" + big + "\x01\"", "\"" + big + "\x7f\"",
      "\"" + big + "\\u0041\"", "\"" + big + "\\\"\"", "[[\"" + big + "\"]]", "{\"x\":{\"y\":\"" + big + "\"}}",
      "\"" + big + "\" , \"" + big + "\"", "\"" + big + "\"}, \"copy\":\"" + big + "\"",
      "12345678901234567890123", " \t\n\"" + big + "\" "};
  // Long keys, and what follows the first value.
  const std::vector<std::string> tails = {"", " trailing {\"copy\":\"" + big + "\"}", "]", "\"" + big + "\""};
  for (int round = 0; round < 3000; ++round) {
    std::string body = "{";
    const int members = static_cast<int>(rng() % 6);
    for (int m = 0; m < members; ++m) {
      if (m > 0) body += ",";
      const std::string key = rng() % 12 == 0 ? big : keys[rng() % keys.size()];
      body += "\"" + key + "\" :" + values[rng() % values.size()];
    }
    body += "}" + tails[rng() % tails.size()];
    if (rng() % 8 == 0) body = "[" + body + "]";
    if (rng() % 10 == 0) body.resize(rng() % body.size());  // cut short
    // Through BindJSON, std::string members only.
    Request c;
    c.body = body;
    struct Plain {
      std::string Path, Copy;
      int64_t Offset = 0;
    } got, want;
    Error gotErr = c.BindJSON(got, {{"path", &Plain::Path}, {"copy", &Plain::Copy}, {"offset", &Plain::Offset}});
    // Checked whole, then each member parsed on its own (an object value
    // would keep one member per key) and assigned in the order written.
    Error wantErr;
    auto [doc, err] = json::ReadObject(body);
    if (err) {
      wantErr = err;
    } else {
      boost::json::parse_options opts;
      opts.allow_invalid_utf8 = true;
      for (const auto& [keyText, valueText] : SplitMembers(body)) {
        const std::string k(boost::json::parse(keyText).as_string());
        const boost::json::value v = boost::json::parse(valueText, {}, opts);
        if (base::EqualFoldASCII(k, "path")) {
          wantErr = json::bind::Assign(want.Path, v, "path");
        } else if (base::EqualFoldASCII(k, "copy")) {
          wantErr = json::bind::Assign(want.Copy, v, "copy");
        } else if (base::EqualFoldASCII(k, "offset")) {
          // A number that is no int64 is named as written.
          wantErr = v.is_double() ? Error::New("json: cannot unmarshal number " + std::string(valueText) +
                                                    " into field offset of type int64")
                                  : json::bind::Assign(want.Offset, v, "offset");
        }
        if (wantErr) break;
      }
    }
    ASSERT_EQ(gotErr ? gotErr.Message() : "", wantErr ? wantErr.Message() : "") << body.substr(0, 200);
    if (gotErr) continue;
    ASSERT_TRUE(got.Path == want.Path) << body.substr(0, 200);
    ASSERT_TRUE(got.Copy == want.Copy) << body.substr(0, 200);
    ASSERT_EQ(got.Offset, want.Offset) << body.substr(0, 200);
  }
}

// A long text with one byte that matters (past ASCII, a broken sequence,
// a control byte, an escape) at every place near its ends, where the
// block scans of the structure pass give way to byte steps, and with the
// document ending at every distance after it: binding gives what parsing
// the document whole and assigning the member gives, to string and to
// string_view members alike.
TEST(BindJSON, OneOddByteAnywhereNearTheEndsOfALongText) {
  struct Both {
    std::string Copy;
    std::string_view Content;
  };
  const std::string odd[] = {"\x80", "\xc3", "\xff", "\xc3\xa9", "\xe2\x82\xac", "\x01", "\x1f", "\\n", "\\\"", "\\\\", "\x7f"};
  const std::string text(300, 'b');
  for (const std::string& o : odd) {
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at > 140 && at < 160) at = 160;  // the middle is like any other place
      // Long enough to be left out, with the odd byte `at` from its start
      // or from its end.
      for (bool fromEnd : {false, true}) {
        std::string t = std::string(4096, 'a') + text;
        t.insert(fromEnd ? t.size() - at : at, o);
        for (size_t pad : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{63}, size_t{64}}) {
          const std::string body = "{\"copy\":\"" + t + "\",\"content\":\"" + t + "\"}" + std::string(pad, ' ');
          Request c;
          c.body = body;
          Both got;
          Error gotErr = c.BindJSON(got, {{"copy", &Both::Copy}, {"content", &Both::Content}});
          std::string wantCopy, wantContent;
          Error wantErr;
          auto [doc, err] = json::ReadObject(body);
          if (err) {
            wantErr = err;
          } else {
            wantErr = json::bind::Assign(wantCopy, doc.at("copy"), "copy");
            if (!wantErr) wantErr = json::bind::Assign(wantContent, doc.at("content"), "content");
          }
          const std::string what = testing::PrintToString(o) + (fromEnd ? " from the end at " : " at ") +
                                   std::to_string(at) + ", pad " + std::to_string(pad);
          ASSERT_EQ(gotErr ? gotErr.Message() : "", wantErr ? wantErr.Message() : "") << what;
          if (gotErr) continue;
          ASSERT_TRUE(got.Copy == wantCopy) << what;
          ASSERT_TRUE(got.Content == wantContent) << what;
        }
      }
    }
  }
}

}  // namespace
