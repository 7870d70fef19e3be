// Request paths to client paths, hrefs and the Destination header.
#include "src/webdav/paths.h"

#include <gtest/gtest.h>

namespace {

using namespace webdav::paths;

TEST(WebDAVPaths, RequestPathsStayBelowTheMountAndHideTemporaryFiles) {
  const std::pair<const char*, const char*> cases[] = {
      {"/dav", "/"},
      {"/dav/", "/"},
      {"/dav/a/b/", "/a/b"},
      {"/dav//a/./b", "/a/b"},
      {"/dav/../uploadings/x", "/uploadings/x"},  // ".." never climbs out of files/
      {"/dav/a/../../ferrydock.db", "/ferrydock.db"},
      {"/dav/\xC3\xBC ber", "/\xC3\xBC ber"},
      {"/davx", nullptr},
      {"/v1/dav/x", nullptr},
      {"/dav/a/.ferrydock-put-0123/x", nullptr},
      {"/dav/.ferrydock-put-abc", nullptr},
  };
  for (const auto& [in, want] : cases) {
    auto got = FromRequestPath(in);
    if (want == nullptr) {
      EXPECT_FALSE(got) << in;
    } else {
      ASSERT_TRUE(got) << in;
      EXPECT_EQ(*got, want) << in;
    }
  }
  EXPECT_FALSE(FromRequestPath(std::string("/dav/a\0b", 8)));
  EXPECT_EQ(FsPath("/"), "files");
  EXPECT_EQ(FsPath("/a/b"), "files/a/b");
}

TEST(WebDAVPaths, HrefsEscapeWhatAPathElementMayNotHold) {
  EXPECT_EQ(Href("/", true, ""), "/dav/");
  EXPECT_EQ(Href("/a b/c%d#e?f", false, ""), "/dav/a%20b/c%25d%23e%3Ff");
  EXPECT_EQ(Href("/\xC3\xBC", true, ""), "/dav/%C3%BC/");
  EXPECT_EQ(Href("/x&y<z>", false, ""), "/dav/x%26y%3Cz%3E");
  // Behind a proxy's sub-path.
  EXPECT_EQ(Href("/", true, "/files"), "/files/dav/");
  EXPECT_EQ(Href("/a b", false, "/files"), "/files/dav/a%20b");
  EXPECT_EQ(*PercentDecode("/dav/a%20b/c%25d%23e%3Ff"), "/dav/a b/c%d#e?f");
  EXPECT_FALSE(PercentDecode("%4"));
  EXPECT_FALSE(PercentDecode("%zz"));
}

TEST(WebDAVPaths, DestinationsOnThisServerOnly) {
  struct Case {
    const char* header;
    DestKind kind;
    const char* client;
  } cases[] = {
      {"http://127.0.0.1:8686/dav/a%20b", DestKind::Ok, "/a b"},
      {"https://127.0.0.1:8686/dav/x/", DestKind::Ok, "/x"},
      {"/dav/y?q=1", DestKind::Ok, "/y"},
      {"http://other.example/dav/a", DestKind::Foreign, ""},
      {"http://127.0.0.1:8686/v1/fs/files", DestKind::Foreign, ""},
      {"http://127.0.0.1:8686/dav/.ferrydock-put-x", DestKind::Bad, ""},
      {"relative/path", DestKind::Bad, ""},
      {"/dav/%zz", DestKind::Bad, ""},
  };
  for (const Case& c : cases) {
    Dest d = ParseDestination(c.header, "127.0.0.1:8686");
    EXPECT_EQ(d.kind, c.kind) << c.header;
    if (c.kind == DestKind::Ok) {
      EXPECT_EQ(d.client, c.client) << c.header;
    }
  }
  // Behind a proxy that names the server otherwise.
  EXPECT_EQ(ParseDestination("https://files.example/dav/a", "127.0.0.1:8686", "files.example").kind, DestKind::Ok);
  EXPECT_EQ(ParseDestination("https://other.example/dav/a", "127.0.0.1:8686", "files.example").kind,
            DestKind::Foreign);
}

TEST(WebDAVPaths, DestinationsBelowAProxysSubPath) {
  struct Case {
    const char* header;
    DestKind kind;
    const char* client;
  } cases[] = {
      {"https://files.example/files/dav/a%20b", DestKind::Ok, "/a b"},
      {"https://files.example/%66iles/dav/x/", DestKind::Ok, "/x"},
      {"/files/dav/", DestKind::Ok, "/"},
      {"/files/dav", DestKind::Ok, "/"},
      // Without the sub-path the URL names another application of the host.
      {"https://files.example/dav/a", DestKind::Foreign, ""},
      {"/dav/a", DestKind::Foreign, ""},
      {"/filesx/dav/a", DestKind::Foreign, ""},
      {"/files", DestKind::Foreign, ""},
      {"/files/v1/fs/files", DestKind::Foreign, ""},
      {"/files/dav/.ferrydock-put-x", DestKind::Bad, ""},
      {"https://other.example/files/dav/a", DestKind::Foreign, ""},
  };
  for (const Case& c : cases) {
    Dest d = ParseDestination(c.header, "127.0.0.1:8686", "files.example", "/files");
    EXPECT_EQ(d.kind, c.kind) << c.header;
    if (c.kind == DestKind::Ok) {
      EXPECT_EQ(d.client, c.client) << c.header;
    }
  }
}

TEST(WebDAVPaths, InsideMeansTheSameOrBelowNotAPrefix) {
  EXPECT_TRUE(IsInside("/a", "/a"));
  EXPECT_TRUE(IsInside("/a/b", "/a"));
  EXPECT_TRUE(IsInside("/anything", "/"));
  EXPECT_FALSE(IsInside("/ab", "/a"));
  EXPECT_FALSE(IsInside("/a", "/a/b"));
  EXPECT_EQ(Parent("/a/b"), "/a");
  EXPECT_EQ(Parent("/a"), "/");
  EXPECT_EQ(BaseName("/a/b"), "b");
}

}  // namespace
