// The request-body XML: namespaces as expat resolves them, refusals of
// documents that are not namespace-well-formed or carry a document type
// (and with it any entity), and serialization that keeps every namespace.
#include "src/webdav/xml.h"

#include <gtest/gtest.h>

namespace {

using webdav::xml::Parse;
using webdav::xml::Serialize;

TEST(WebDAVXML, ResolvesPrefixesAndDefaultNamespaces) {
  auto [doc, err] = Parse(
      "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\" xmlns=\"urn:x\">"
      "<D:prop><a/><b xmlns=\"\"/><D:getetag/></D:prop></D:propfind>");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(doc->Is("DAV:", "propfind"));
  const auto* prop = doc->Child("prop");
  ASSERT_NE(prop, nullptr);
  ASSERT_EQ(prop->children.size(), 3u);
  EXPECT_TRUE(prop->children[0]->Is("urn:x", "a"));
  EXPECT_TRUE(prop->children[1]->Is("", "b"));
  EXPECT_TRUE(prop->children[2]->Is("DAV:", "getetag"));
}

TEST(WebDAVXML, RefusesBadDocumentsAndEveryDoctype) {
  const char* bad[] = {
      "<D:propfind xmlns:D=\"DAV:\"><D:prop></D:propfind>",                  // not well-formed
      "<D:propfind xmlns:D=\"DAV:\"><x:foo/></D:propfind>",                  // undeclared prefix
      "<D:propfind xmlns:D=\"DAV:\"><bar:foo xmlns:bar=\"\"/></D:propfind>",  // prefix undeclared
      "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>",  // external entity
      "<!DOCTYPE d [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]><d>&b;</d>",
      "<!DOCTYPE d SYSTEM \"http://127.0.0.1:1/x.dtd\"><d/>",
      "",
  };
  for (const char* doc : bad) {
    auto [n, err] = Parse(doc);
    EXPECT_TRUE(err) << doc;
    EXPECT_EQ(n, nullptr) << doc;
  }
}

TEST(WebDAVXML, SerializedElementsReadBackTheSame) {
  auto [doc, err] = Parse(
      "<D:set xmlns:D=\"DAV:\" xmlns:z=\"urn:z\"><z:val z:attr=\"1&amp;2\">text &lt;b&gt;<inner xmlns=\"urn:i\">"
      "<deep xmlns=\"\">\xF0\x90\x80\x80</deep></inner></z:val></D:set>");
  ASSERT_FALSE(err) << err.Message();
  const std::string once = Serialize(*doc->children[0]);
  auto [again, err2] = Parse(once);
  ASSERT_FALSE(err2) << once;
  EXPECT_TRUE(again->Is("urn:z", "val"));
  ASSERT_EQ(again->attrs.size(), 1u);
  EXPECT_EQ(again->attrs[0].first.first, "urn:z");
  EXPECT_EQ(again->attrs[0].second, "1&2");
  EXPECT_EQ(again->text, "text <b>");
  ASSERT_EQ(again->children.size(), 1u);
  EXPECT_TRUE(again->children[0]->Is("urn:i", "inner"));
  EXPECT_TRUE(again->children[0]->children[0]->Is("", "deep"));
  EXPECT_EQ(again->children[0]->children[0]->text, "\xF0\x90\x80\x80");
  EXPECT_EQ(Serialize(*again), once);
}

}  // namespace
