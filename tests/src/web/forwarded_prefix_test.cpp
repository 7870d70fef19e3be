// The sub-path of a proxy in front, as the redirect, the session cookie,
// WebDAV and tus put it in front of what they hand back.
#include "src/web/forwarded_prefix.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/fake_context.h"

namespace {

TEST(ForwardedPrefix, CleansTheHeaderToSafeAbsolutePaths) {
  struct {
    const char* header;  // nullptr: not sent
    const char* clean;   // CleanForwardedPrefix
    const char* want;    // ForwardedPrefix
  } cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {"/", "", ""},
      {"/files", "/files", "/files"},
      {"/files/", "/files", "/files"},
      {"//files//dav//", "/files/dav", "/files/dav"},
      {"/a/../files/./x/..", "/files", "/files"},
      {"/my-files2", "/my-files2", "/my-files2"},
      // Anything that could end a header, start a query or be markup goes.
      {"/fi les\r\nSet-Cookie:x", "/filesSet-Cookiex", "/filesSet-Cookiex"},
      {"/f?q=1#h", "/fq1h", "/fq1h"},
      {"/<script>\"'", "/script", "/script"},
      {"/é/files", "/files", "/files"},
      {"/é", "", ""},
      {"/files/é", "/files", "/files"},
      // Relative values name no place on the host.
      {"files", "files", ""},
      {"files/", "files", ""},
      {".", "", ""},
      // Dots go with the other unsafe characters, slashes fold.
      {"../files", "/files", "/files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "(none)");
    testsupport::FakeContext ctx;
    if (c.header != nullptr) ctx.req_headers = {{"X-Forwarded-Prefix", c.header}};
    EXPECT_EQ(web::CleanForwardedPrefix(c.header ? c.header : ""), c.clean);
    EXPECT_EQ(web::ForwardedPrefix(ctx), c.want);
  }
}

}  // namespace
