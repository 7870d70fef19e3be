// A request context's own parts: cookies, the client address, values and
// errors, and BindJSON's wiring to the JSON binding (json::bind is tested
// in tests/src/json).
#include <deque>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/fake_context.h"

namespace {

using testsupport::FakeContext;

struct ChunkReq {
  std::string Path;
  std::string_view Content;
  int64_t Offset = 0;
};

// BindJSON reads the request body, and the texts it gives view members
// last as long as the request, through later bindings too.
TEST(BindJSON, ReadsTheBodyAndKeepsViewTextsForTheRequest) {
  FakeContext c;
  const std::string big(5000, 'b');
  c.req_body = "{\"PATH\":\"p\",\"content\":\"" + big + "\",\"offset\":7,\"path\":\"q\"}";
  ChunkReq r;
  ASSERT_FALSE(c.BindJSON(r, {{"path", &ChunkReq::Path}, {"content", &ChunkReq::Content}, {"offset", &ChunkReq::Offset}}));
  EXPECT_EQ(r.Path, "q");
  EXPECT_EQ(r.Offset, 7);
  EXPECT_TRUE(r.Content == big);
  // A long plain text is viewed in the body itself.
  EXPECT_TRUE(r.Content.data() >= c.req_body.data() && r.Content.data() + r.Content.size() <= c.req_body.data() + c.req_body.size());

  // An escaped text is a copy the context keeps.
  c.req_body = R"({"content":"a\/b"})";
  ChunkReq first;
  ASSERT_FALSE(c.BindJSON(first, {{"content", &ChunkReq::Content}}));
  c.req_body = R"({"content":"other"})";
  ChunkReq second;
  ASSERT_FALSE(c.BindJSON(second, {{"content", &ChunkReq::Content}}));
  EXPECT_TRUE(first.Content == "a/b");
  EXPECT_TRUE(second.Content == "other");

  c.req_body = " ";
  EXPECT_TRUE(c.BindJSON(r, {{"path", &ChunkReq::Path}}).Is(errors::ErrEOF));
  c.req_body = R"({"offset":"7"})";
  EXPECT_EQ(c.BindJSON(r, {{"offset", &ChunkReq::Offset}}).Message(),
            "json: cannot unmarshal string into field offset of type int64");
  c.req_body = "[]";
  EXPECT_EQ(c.BindJSON(r, {{"offset", &ChunkReq::Offset}}).Message(), "json: cannot unmarshal array into an object");
}

TEST(Cookie, ReadsUnescapedValuesAndReportsAbsence) {
  FakeContext c;
  c.req_headers = {{"Cookie", "a=1; tk=abc%20def%2B+x; bad name=3"}, {"Cookie", "q=\"quoted\"; e=%zz"}};
  EXPECT_EQ(c.Cookie("tk").first, "abc def+ x");
  EXPECT_EQ(c.Cookie("a").first, "1");
  EXPECT_EQ(c.Cookie("q").first, "quoted");
  EXPECT_EQ(c.Cookie("e").first, "");
  EXPECT_FALSE(c.Cookie("e").second);
  auto [v, err] = c.Cookie("missing");
  EXPECT_EQ(err.Message(), "http: named cookie not present");
  FakeContext none;
  EXPECT_EQ(none.Cookie("tk").second.Message(), "http: named cookie not present");
}

TEST(Cookie, WritesExactlyTheAttributesAsked) {
  struct {
    std::string value;
    int64_t max_age;
    std::string path, domain;
    bool secure, http_only;
    std::string same_site;
    std::string want;
  } cases[] = {
      {"a b/c", 3600, "", "", false, true, "", "tk=a+b%2Fc; Path=/; Max-Age=3600; HttpOnly"},
      {"v", -1, "/x", "example.com", true, false, "", "tk=v; Path=/x; Domain=example.com; Max-Age=0; Secure"},
      {"v", 0, "/", ".example.com", true, true, "Strict", "tk=v; Path=/; Domain=example.com; HttpOnly; Secure; SameSite=Strict"},
      {"", 0, "/", "bad domain!", false, false, "", "tk=; Path=/"},
  };
  for (const auto& c : cases) {
    FakeContext ctx;
    ctx.SetCookie("tk", c.value, c.max_age, c.path, c.domain, c.secure, c.http_only, c.same_site);
    EXPECT_EQ(ctx.Reply("Set-Cookie"), c.want);
  }
  FakeContext bad;
  bad.SetCookie("bad name", "v", 0, "/", "", false, false);
  EXPECT_FALSE(bad.HasReplyHeader("Set-Cookie"));
}

TEST(ClientIP, ForwardedThenRealThenPeer) {
  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  } cases[] = {
      {{{"X-Forwarded-For", " 1.2.3.4 , 5.6.7.8"}, {"X-Real-Ip", "9.9.9.9"}}, "1.2.3.4"},
      {{{"X-Forwarded-For", " "}, {"X-Real-Ip", " 9.9.9.9 "}}, "9.9.9.9"},
      {{{"X-Forwarded-For", ",2.2.2.2"}}, "10.0.0.1"},
      {{}, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    FakeContext ctx;
    ctx.req_headers = c.headers;
    EXPECT_EQ(ctx.ClientIP(), c.want);
  }
}

TEST(Context, ValuesErrorsAndMustGet) {
  FakeContext c;
  c.Set("user", "alice");
  c.Set("user", "bob");
  EXPECT_EQ(c.Get("user"), std::make_pair(std::string("bob"), true));
  EXPECT_FALSE(c.Get("role").second);
  EXPECT_EQ(c.MustGet("user"), "bob");
  EXPECT_THROW(c.MustGet("role"), std::exception);
  c.AddError(web::Error::New("one"));
  c.AddError(web::Error::New("two"), web::ErrorKind::Public);
  ASSERT_EQ(c.Errors().size(), 2u);
  EXPECT_EQ(c.Errors()[1].second, web::ErrorKind::Public);
}

}  // namespace
