// Status: success or a failure text, the desktop program's error value; Result: a value or
// a failure text.
// Plain value type; any thread.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace orv::fw {

class Status {
 public:
  static Status Ok() { return Status(); }
  static Status Fail(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  const std::string& message() const { return message_; }

 private:
  Status() = default;
  Status(std::string m, bool f) : message_(std::move(m)), failed_(f) {}
  std::string message_;
  bool failed_ = false;
};

// A value or a failure text.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value converts
  static Result Fail(std::string message) { return Result(std::move(message), 0); }
  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const std::string& error() const { return error_; }

 private:
  Result(std::string m, int) : error_(std::move(m)) {}
  std::optional<T> value_;
  std::string error_;
};

}  // namespace orv::fw
