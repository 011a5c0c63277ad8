// Error values and Result<T> for the engine: errors travel as values, never as exceptions,
// across package boundaries. Immutable once made; safe to copy between threads.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace orv {

// One error: a message, an optional code that a client can tell apart ("bad_request", ...),
// an optional kind tag for typed checks (like Go's errors.As), and the wrapped cause.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string code, std::string message)
      : code_(std::move(code)), message_(std::move(message)) {}

  // Named factories for the codes of the control protocol.
  static Error Coded(std::string code, std::string message) {
    return Error(std::move(code), std::move(message));
  }
  static Error BadRequest(std::string m) { return Coded("bad_request", std::move(m)); }
  static Error Forbidden(std::string m) { return Coded("forbidden", std::move(m)); }
  static Error Unsupported(std::string m) { return Coded("unsupported", std::move(m)); }
  static Error Failed(std::string m) { return Coded("failed", std::move(m)); }

  // "context: cause" keeping the cause (and so its code and kind) in the chain.
  static Error Wrap(std::string_view context, const Error& cause) {
    Error e(fmt::format("{}: {}", context, cause.message_));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }
  // A new message with the cause kept, for texts where the cause is not at the end.
  static Error WrapMsg(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  Error& WithKind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }
  Error& WithStatus(int status) {
    status_ = status;
    return *this;
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  int status() const { return status_; }
  const Error* cause() const { return cause_.get(); }

  // The code of the first error along the chain that carries one, "" when none does.
  std::string code() const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (!e->code_.empty()) return e->code_;
    }
    return "";
  }
  // The first error of the chain with this kind, or nullptr.
  const Error* Find(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
      if (e->kind_ == kind) return e;
    }
    return nullptr;
  }
  bool Is(std::string_view kind) const { return Find(kind) != nullptr; }

 private:
  std::string code_;
  std::string message_;
  std::string kind_;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

// errno in one place: "<what>: <strerror>", kind "posix", status = errno.
Error PosixError(std::string_view what, int err);

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Result<T>: a value or an Error. Result<void> carries only the error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T v) : v_(std::in_place_index<0>, std::move(v)) {}      // NOLINT: implicit by design
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }
  T value_or(T other) const { return ok() ? std::get<0>(v_) : std::move(other); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // NOLINT: implicit by design
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status OkStatus() { return Status(); }

// Go's %q: a double-quoted text with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s);

}  // namespace orv
