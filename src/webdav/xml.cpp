#include "src/webdav/xml.h"

#include <expat.h>

#include <map>

namespace webdav::xml {

namespace {

constexpr char kSep = '\x01';

std::pair<std::string, std::string> splitName(const char* qn) {
  std::string_view s(qn);
  size_t at = s.find(kSep);
  if (at == std::string_view::npos) return {"", std::string(s)};
  return {std::string(s.substr(0, at)), std::string(s.substr(at + 1))};
}

struct Builder {
  XML_Parser p = nullptr;
  std::unique_ptr<Node> root;
  std::vector<Node*> stack;
  bool doctype = false;
};

void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
  auto* b = static_cast<Builder*>(ud);
  auto n = std::make_unique<Node>();
  auto [ns, local] = splitName(name);
  n->ns = std::move(ns);
  n->name = std::move(local);
  for (int i = 0; atts[i] != nullptr; i += 2) n->attrs.push_back({splitName(atts[i]), atts[i + 1]});
  Node* raw = n.get();
  if (b->stack.empty()) {
    b->root = std::move(n);
  } else {
    b->stack.back()->children.push_back(std::move(n));
  }
  b->stack.push_back(raw);
}

void XMLCALL onEnd(void* ud, const XML_Char*) { static_cast<Builder*>(ud)->stack.pop_back(); }

void XMLCALL onText(void* ud, const XML_Char* s, int len) {
  auto* b = static_cast<Builder*>(ud);
  if (!b->stack.empty()) b->stack.back()->text.append(s, static_cast<size_t>(len));
}

void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* b = static_cast<Builder*>(ud);
  b->doctype = true;
  XML_StopParser(b->p, XML_FALSE);
}

// Namespaces seen while writing one element tree: URI -> prefix.
struct Prefixes {
  std::map<std::string, std::string> of;
  std::string For(const std::string& uri, std::string& decls) {
    auto it = of.find(uri);
    if (it != of.end()) return it->second;
    std::string p = "a" + std::to_string(of.size());
    of.emplace(uri, p);
    decls += " xmlns:" + p + "=\"";
    AppendEscaped(decls, uri);
    decls += "\"";
    return p;
  }
};

void serialize(const Node& n, const std::string& parent_ns, bool top, std::string& out) {
  out += "<" + n.name;
  if (top || n.ns != parent_ns) {
    out += " xmlns=\"";
    AppendEscaped(out, n.ns);
    out += "\"";
  }
  Prefixes pf;
  std::string decls, attrs;
  for (const auto& [qn, v] : n.attrs) {
    attrs += " ";
    if (!qn.first.empty()) attrs += pf.For(qn.first, decls) + ":";
    attrs += qn.second + "=\"";
    AppendEscaped(attrs, v);
    attrs += "\"";
  }
  out += decls + attrs;
  if (n.children.empty() && n.text.empty()) {
    out += "/>";
    return;
  }
  out += ">";
  AppendEscaped(out, n.text);
  for (const auto& c : n.children) serialize(*c, n.ns, false, out);
  out += "</" + n.name + ">";
}

}  // namespace

const Node* Node::Child(std::string_view local) const {
  for (const auto& c : children) {
    if (c->ns == kDAV && c->name == local) return c.get();
  }
  return nullptr;
}

std::pair<std::unique_ptr<Node>, Error> Parse(std::string_view doc) {
  Builder b;
  b.p = XML_ParserCreateNS(nullptr, kSep);
  if (b.p == nullptr) return {nullptr, Error::New("XML: out of memory")};
  XML_SetUserData(b.p, &b);
  XML_SetElementHandler(b.p, onStart, onEnd);
  XML_SetCharacterDataHandler(b.p, onText);
  XML_SetStartDoctypeDeclHandler(b.p, onDoctype);
  XML_SetParamEntityParsing(b.p, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(b.p, doc.data(), static_cast<int>(doc.size()), XML_TRUE);
  Error err;
  if (b.doctype) {
    err = Error::New("XML: document type declarations are not accepted");
  } else if (st != XML_STATUS_OK) {
    err = Error::New(std::string("XML: ") + XML_ErrorString(XML_GetErrorCode(b.p)) + " at line " +
                     std::to_string(XML_GetCurrentLineNumber(b.p)));
  }
  XML_ParserFree(b.p);
  if (err) return {nullptr, err};
  return {std::move(b.root), Error()};
}

std::string Serialize(const Node& n) {
  std::string out;
  serialize(n, "", true, out);
  return out;
}

void AppendEscaped(std::string& out, std::string_view text) {
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r': out += "&#13;"; break;
      default: out += ch;
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

std::string EmptyElement(const std::string& ns, const std::string& name) {
  if (ns == kDAV) return "<D:" + name + "/>";
  return "<" + name + " xmlns=\"" + Escaped(ns) + "\"/>";
}

}  // namespace webdav::xml
