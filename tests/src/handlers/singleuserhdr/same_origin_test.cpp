// The same-origin decision on its own: how origins and hosts are read and
// compared. The integration tests show it on the running server.
#include <string>

#include <gtest/gtest.h>

#include "src/handlers/singleuserhdr/same_origin.h"

namespace {

using singleuserhdr::IsCrossOrigin;
using singleuserhdr::OriginFacts;

TEST(SameOrigin, DecisionTable) {
  struct Case {
    const char* name;
    OriginFacts f;
    bool cross;
  } cases[] = {
      // Methods: only state-changing ones are judged.
      {"GET from elsewhere", {"GET", "http://evil.example", "cross-site", "h:1"}, false},
      {"HEAD from elsewhere", {"HEAD", "http://evil.example", "cross-site", "h:1"}, false},
      {"OPTIONS from elsewhere", {"OPTIONS", "http://evil.example", "cross-site", "h:1"}, false},
      {"POST from elsewhere", {"POST", "http://evil.example", "", "h:1"}, true},
      {"lower-case method is not GET", {"get", "http://evil.example", "", "h:1"}, true},
      {"DELETE, PATCH, PUT and others", {"PROPFIND", "http://evil.example", "", "h:1"}, true},
      // Neither header.
      {"no headers at all", {"POST", "", "", "h:1"}, false},
      {"no headers, no Host either", {"POST", "", "", ""}, false},
      {"blank Origin counts as none", {"POST", "  ", "", "h:1"}, false},
      // Origin against Host.
      {"equal", {"POST", "http://h:1", "", "h:1"}, false},
      {"spaces around the values", {"POST", " http://h:1 ", "", " h:1 "}, false},
      {"ports differ", {"POST", "http://h:2", "", "h:1"}, true},
      {"default port both ways", {"POST", "http://h:80", "", "h"}, false},
      {"default port both ways (2)", {"POST", "http://h", "", "h:80"}, false},
      {"empty port is the default", {"POST", "http://h:", "", "h"}, false},
      {"leading zeros in a port", {"POST", "http://h:0080", "", "h"}, false},
      {"https default is not http's", {"POST", "https://h", "", "h:443"}, true},
      {"host case", {"POST", "http://H.Example:1", "", "h.example:1"}, false},
      {"scheme case", {"POST", "HtTp://h:1", "", "h:1"}, false},
      {"a suffix is another host", {"POST", "http://h.example.evil", "", "h.example"}, true},
      {"a trailing dot is another host", {"POST", "http://h.example.", "", "h.example"}, true},
      {"IPv6", {"POST", "http://[::1]:8", "", "[::1]:8"}, false},
      {"IPv6 case", {"POST", "http://[FE80::1]", "", "[fe80::1]"}, false},
      {"IPv6 against IPv4", {"POST", "http://[::1]:8", "", "127.0.0.1:8"}, true},
      {"null origin", {"POST", "null", "", "h:1"}, true},
      {"origin with a path", {"POST", "http://h:1/", "", "h:1"}, true},
      {"origin with user info", {"POST", "http://u@h:1", "", "h:1"}, true},
      {"origin without a scheme", {"POST", "h:1", "", "h:1"}, true},
      {"origin with a bad port", {"POST", "http://h:99999", "", "h:99999"}, true},
      {"origin with a letter port", {"POST", "http://h:8o", "", "h:8o"}, true},
      {"two origins in one header", {"POST", "http://h:1, http://h:1", "", "h:1"}, true},
      {"an Origin but no Host", {"POST", "http://h:1", "", ""}, true},
      {"a Host that is no host", {"POST", "http://h:1", "", "h:1/x"}, true},
      // Sec-Fetch-Site.
      {"fetch site same-origin", {"POST", "", "same-origin", "h:1"}, false},
      {"fetch site none", {"POST", "", "none", "h:1"}, false},
      {"fetch site in capitals", {"POST", "", "Same-Origin", "h:1"}, false},
      {"fetch site same-site", {"POST", "", "same-site", "h:1"}, true},
      {"fetch site cross-site", {"POST", "", "cross-site", "h:1"}, true},
      {"fetch site unknown", {"POST", "", "sideways", "h:1"}, true},
      {"the browser's word over a matching Origin", {"POST", "http://h:1", "cross-site", "h:1"}, true},
      {"the browser's same-origin over a foreign-looking Origin", {"POST", "http://h:2", "same-origin", "h:1"}, false},
      {"a proxy that rewrote Host, browser says same-origin",
       {"POST", "https://files.example.com", "same-origin", "127.0.0.1:8"}, false},
      {"a proxy that rewrote Host, browser says same-site",
       {"POST", "https://files.example.com", "same-site", "127.0.0.1:8"}, true},
      {"a proxy that rewrote Host, no verdict: Origin decides",
       {"POST", "https://files.example.com", "", "127.0.0.1:8"}, true},
      // Behind a proxy.
      {"forwarded host wins over Host", {"POST", "https://pub.example", "", "127.0.0.1:8", "pub.example", "https"}, false},
      {"Host no longer counts", {"POST", "http://127.0.0.1:8", "", "127.0.0.1:8", "pub.example", "https"}, true},
      {"forwarded scheme alone", {"POST", "https://h", "", "h", "", "https"}, false},
      {"forwarded scheme alone, http origin", {"POST", "http://h", "", "h", "", "https"}, true},
      {"forwarded scheme in capitals", {"POST", "https://h", "", "h", "", "HTTPS"}, false},
      {"first hop of each list", {"POST", "https://a", "", "x", "a, b", "https, http"}, false},
      {"not the later hops", {"POST", "http://b", "", "x", "a, b", "https, http"}, true},
      {"empty forwarded host falls back to Host", {"POST", "http://h:1", "", "h:1", " "}, false},
      {"forwarded port fills a missing port", {"POST", "https://a:8443", "", "x", "a", "https", "8443"}, false},
      {"forwarded port against the default", {"POST", "https://a", "", "x", "a", "https", "8443"}, true},
      {"a written port beats the forwarded port", {"POST", "https://a:9", "", "x", "a:9", "https", "8443"}, false},
      {"a bad forwarded port", {"POST", "https://a", "", "x", "a", "https", "44x"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCrossOrigin(c.f), c.cross) << c.name;
  }
}

}  // namespace
