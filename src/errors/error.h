// Error is the one error value used across ferrydock.
//
// An empty Error means success. Otherwise it carries a message, an optional
// wrapped cause (whose text follows after ": "), and an identity: errors made
// by New() are distinct values that callers compare with Is(), the way shared
// values such as ErrLocked or ErrNotFound are tested. System errors also keep
// their errno so that callers can ask whether a path did not exist.
//
// The type is [[nodiscard]]: a result that is dropped on purpose is cast to
// (void) beside a comment saying why ignoring it is right.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace errors {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A fresh error with its own identity.
  static Error New(std::string msg);
  // "msg: cause". Is() sees through to the cause.
  static Error Wrap(std::string msg, const Error& cause);
  // A system error: "op path: strerror(err)" (op or path may be empty).
  static Error Sys(std::string_view op, std::string_view path, int err);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when failed

  // The full text, causes included; "" for success.
  std::string Message() const;
  // True when this error or any error it wraps is `target` (same identity).
  bool Is(const Error& target) const;
  // The errno of the innermost system error, 0 when there is none.
  int Errno() const;
  // True when the failure is the system's "no such file or directory".
  bool IsNotExist() const;
  // The wrapped cause, success when there is none.
  Error Cause() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// Errors are compared by identity, so shared values can be tested with ==
// against the outermost error; Is() is the check that sees through wrapping.
inline bool operator==(const Error& a, const Error& b) { return a.Is(b) && b.Is(a); }

// Shared values used by more than one component. A value that belongs to
// one interface is defined there (kvstore::ErrBucketNotFound, ...).
extern const Error ErrEOF;  // "EOF", end of input

}  // namespace errors
