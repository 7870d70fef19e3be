// A small namespace-aware XML tree for WebDAV request bodies, read with
// expat, and the escaping the replies need. Document type declarations are
// refused outright, so no entity (external or expanding) is ever read.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace webdav::xml {

using errors::Error;

inline constexpr const char* kDAV = "DAV:";

// One element: its namespace URI ("" for none), local name, attributes,
// text (the character data directly inside it, concatenated) and children.
struct Node {
  std::string ns;
  std::string name;
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> attrs;  // {{ns, name}, value}
  std::string text;
  std::vector<std::unique_ptr<Node>> children;

  bool Is(std::string_view n, std::string_view l) const { return ns == n && name == l; }
  // The first child in DAV: named `local`, nullptr when there is none.
  const Node* Child(std::string_view local) const;
};

// Parses a whole document. Errors: "XML: <expat's message> at line N" for a
// document that is not well-formed or not namespace-well-formed; "XML:
// document type declarations are not accepted".
std::pair<std::unique_ptr<Node>, Error> Parse(std::string_view doc);

// The element again as text, each element declaring its own namespace, so
// that it reads the same wherever it is put.
std::string Serialize(const Node& n);

// Text escaped for element content and attribute values.
void AppendEscaped(std::string& out, std::string_view text);
std::string Escaped(std::string_view text);

// An empty element named {ns}name in the reply's style: "D:" for DAV:, a
// default namespace declaration otherwise.
std::string EmptyElement(const std::string& ns, const std::string& name);

}  // namespace webdav::xml
