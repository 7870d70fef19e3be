// Sources of the layered configuration store: a JSON text or a JSON file,
// read onto the store's template tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "stratum/schema.h"

namespace stratum {

// The store's template: a node of reference kind (a std::shared_ptr to the
// tree) together with its type.
struct TemplateRef {
  const Type* type = nullptr;
  void* node = nullptr;
};

class CfgProvider {
 public:
  virtual ~CfgProvider() = default;
  // Reads the source onto the template. Errors: ReadJSON's, and for a file
  // the system's open or read error.
  virtual errors::Error Load(const TemplateRef& tmpl) = 0;
};

// A JSON text.
class JSONStrCfg : public CfgProvider {
 public:
  explicit JSONStrCfg(std::string content) : content(std::move(content)) {}
  errors::Error Load(const TemplateRef& tmpl) override;
  std::string content;
};

// A JSON file, opened read-only and read whole.
class JSONCfg : public CfgProvider {
 public:
  explicit JSONCfg(std::string path) : path(std::move(path)) {}
  errors::Error Load(const TemplateRef& tmpl) override;
  std::string path;
};

std::shared_ptr<CfgProvider> JSONStr(std::string content);
std::shared_ptr<CfgProvider> JSON(std::string path);

// Reads one JSON value (then only white space) onto the node the template
// refers to. A malformed text changes nothing; a member of the wrong JSON
// type is reported after the rest of the text has been applied.
// Errors: "json: ..." with the decoder's text (syntax, "unexpected end of
// JSON input", "cannot unmarshal X into WHERE of type T" for the first
// mistyped member), or "json: cannot read onto an absent template".
errors::Error ReadJSON(std::string_view text, const TemplateRef& tmpl);

// Reads JSON onto a node of the given type (the node itself, not a referent).
// Errors: ReadJSON's decoder errors.
errors::Error ReadJSONOnto(std::string_view text, const Type* type, void* node);

// Writes a node as compact JSON, record members in field order under their
// JSON names.
std::string ToJSON(const Type* type, const void* node);

template <class T>
std::string ToJSON(const T& v) {
  return ToJSON(TypeOf<T>(), &v);
}

}  // namespace stratum
