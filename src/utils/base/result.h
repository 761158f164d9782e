#pragma once
// Errors as values. An expected failure (file missing, spawn failed, port taken) travels back to
// the caller as an Error and becomes one log line where it is handled: the fixed English message
// followed by Error::message. Nothing here throws.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace utils {

struct Error {
  std::string message;  // the error's text as it is logged, e.g. "open /x: No such file or directory"
  int sys_errno = 0;    // the errno behind it, 0 when it did not come from the system
};

// "what: <strerror(err)>", thread-safe (strerror_r).
Error SysError(const std::string& what, int err);
// strerror_r's text alone.
std::string ErrnoText(int err);

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)
  static Status Ok() { return {}; }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace utils
