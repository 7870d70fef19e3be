#include "src/web/conn_context.h"

#include "src/web/util.h"

namespace web {

bool ConnContext::Start(Request& req, std::string_view body) {
  ResetBase();
  req_ = &req;
  body_ = body;
  has_query_ = false;
  raw_query_.clear();
  if (!ParseTarget()) return false;
  reply_.Begin(method_ == "HEAD", req.version() >= 11, req.keep_alive());
  return true;
}

bool ConnContext::ParseTarget() {
  std::string_view t(req_->target().data(), req_->target().size());
  auto m = req_->method_string();
  method_.assign(m.data(), m.size());
  target_.assign(t.data(), t.size());
  std::string_view rest = t;
  if (t == "*") {
    raw_path_ = "*";
    path_ = "*";
    return true;
  }
  if (t.empty()) return false;
  if (t[0] != '/') {
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return false;
    rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  size_t q = rest.find('?');
  std::string_view raw = rest.substr(0, q);
  raw_path_.assign(raw.data(), raw.size());
  if (q != std::string_view::npos) {
    has_query_ = true;
    std::string_view query = rest.substr(q + 1);
    raw_query_.assign(query.data(), query.size());
  }
  if (raw.find('%') == std::string_view::npos) {
    path_.assign(raw.data(), raw.size());
    return true;
  }
  auto dec = PathUnescape(raw_path_);
  if (!dec) return false;
  path_ = std::move(*dec);
  return true;
}

std::string ConnContext::RequestURI() const {
  if (!target_.empty() && target_[0] != '/') return target_;
  return has_query_ ? raw_path_ + "?" + raw_query_ : raw_path_;
}

std::string_view ConnContext::RequestURIView(std::string& scratch) const {
  if (!target_.empty() && target_[0] != '/') return target_;
  if (!has_query_) return raw_path_;
  scratch = RequestURI();
  return scratch;
}

std::string ConnContext::GetHeader(std::string_view name) const {
  std::string_view v = HeaderView(name);
  return std::string(v);
}

std::string_view ConnContext::HeaderView(std::string_view name) const {
  auto it = req_->find(boost::beast::string_view(name.data(), name.size()));
  if (it == req_->end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

bool ConnContext::HasHeader(std::string_view name) const {
  return req_->find(boost::beast::string_view(name.data(), name.size())) != req_->end();
}

// The body of known length as the connection took it; a chunked one as the
// parser put it together.
std::string_view ConnContext::Body() const {
  return body_.data() != nullptr ? body_ : std::string_view(req_->body());
}

std::vector<std::string_view> ConnContext::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  auto range = req_->equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) {
    out.emplace_back(it->value().data(), it->value().size());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ConnContext::RequestHeaders() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : *req_) out.emplace_back(std::string(f.name_string()), std::string(f.value()));
  return out;
}

}  // namespace web
