// Status: success or a failure text, the desktop program's error value.
// Plain value type; any thread.
#pragma once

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

}  // namespace orv::fw
