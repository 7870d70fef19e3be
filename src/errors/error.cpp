#include "src/errors/error.h"

#include <cerrno>
#include <cstring>

namespace errors {

struct Error::Rep {
  std::string msg;
  std::shared_ptr<const Rep> cause;
  int sys_errno = 0;
};

Error Error::New(std::string msg) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(msg);
  return Error(std::move(r));
}

Error Error::Wrap(std::string msg, const Error& cause) {
  auto r = std::make_shared<Rep>();
  r->msg = std::move(msg);
  // Shares the cause's node instead of copying it, so Is still finds the same address.
  r->cause = cause.rep_;
  return Error(std::move(r));
}

Error Error::Sys(std::string_view op, std::string_view path, int err) {
  auto r = std::make_shared<Rep>();
  std::string m;
  m.append(op);
  if (!op.empty() && !path.empty()) m.push_back(' ');
  m.append(path);
  if (!m.empty()) m.append(": ");
  m.append(std::strerror(err));
  r->msg = std::move(m);
  r->sys_errno = err;
  return Error(std::move(r));
}

std::string Error::Message() const {
  std::string out;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (!out.empty()) out.append(": ");
    out.append(r->msg);
  }
  return out;
}

bool Error::Is(const Error& target) const {
  // Success has no node to meet in the walk, so it matches only another success.
  if (target.rep_ == nullptr) return rep_ == nullptr;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    if (r == target.rep_.get()) return true;
  }
  return false;
}

int Error::Errno() const {
  int e = 0;
  for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
    // No early exit: a deeper nonzero errno replaces an outer one, and Wrap's zeros are passed
    // over.
    if (r->sys_errno != 0) e = r->sys_errno;
  }
  return e;
}

bool Error::IsNotExist() const { return Errno() == ENOENT; }

Error Error::Cause() const { return rep_ && rep_->cause ? Error(rep_->cause) : Error(); }

const Error ErrEOF = Error::New("EOF");

}  // namespace errors
