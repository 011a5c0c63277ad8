// Kinds of lower-level network failure, shared by the code that produces them (dialers,
// HTTP clients, probes) and the code that classifies them for retries and user texts.
// Header only; errors are plain orv::Error values, so any thread may make and read them.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::neterr {

// Kind tags. For the kinds that carry a timeout flag (kDNS, kOp, kTimeout, kURL) the error's
// status is 1 when the failure was a timeout and 0 otherwise. System errors keep base's
// "posix" kind with errno as the status.
inline constexpr std::string_view kDNS = "dns";          // name resolution failed
inline constexpr std::string_view kOp = "netop";         // a network operation: "op: cause"
inline constexpr std::string_view kTimeout = "timeout";  // any error with a timeout flag
inline constexpr std::string_view kURL = "url";          // a failed URL request
inline constexpr std::string_view kTLSVerify = "tls-verify";
inline constexpr std::string_view kTLSRecordHeader = "tls-record-header";  // peer is not TLS
inline constexpr std::string_view kUnknownAuthority = "x509-unknown-authority";
inline constexpr std::string_view kHostname = "x509-hostname";
inline constexpr std::string_view kEOF = "eof";
inline constexpr std::string_view kUnexpectedEOF = "unexpected-eof";
inline constexpr std::string_view kDeadline = "deadline";
inline constexpr std::string_view kNotExist = "not-exist";
inline constexpr std::string_view kPosix = "posix";

inline bool CarriesTimeoutFlag(std::string_view kind) {
  return kind == kDNS || kind == kOp || kind == kTimeout || kind == kURL;
}

inline Error Make(std::string_view kind, std::string message, bool timeout = false) {
  Error e(std::move(message));
  e.WithKind(std::string(kind)).WithStatus(timeout ? 1 : 0);
  return e;
}

inline Error DNS(std::string message, bool timeout) {
  return Make(kDNS, std::move(message), timeout);
}

// "op: cause", e.g. "dial: connection refused"; the operation is the text before ": ".
inline Error Op(std::string_view op, const Error& cause, bool timeout) {
  Error e = Error::Wrap(op, cause);
  e.WithKind(std::string(kOp)).WithStatus(timeout ? 1 : 0);
  return e;
}
inline std::string_view OpName(const Error& e) {
  std::string_view m = e.message();
  auto colon = m.find(": ");
  return colon == std::string_view::npos ? m : m.substr(0, colon);
}

inline Error Timeout(std::string message) { return Make(kTimeout, std::move(message), true); }

// The first error of the chain that carries a timeout flag reports a timeout.
inline bool FirstTimeoutFlagSet(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (CarriesTimeoutFlag(e->kind())) return e->status() == 1;
  }
  return false;
}

// Some error of the chain carries a timeout flag that is set, or is ETIMEDOUT.
inline bool AnyTimeout(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (CarriesTimeoutFlag(e->kind()) && e->status() == 1) return true;
    if (e->kind() == kDeadline) return true;
    if (e->kind() == kPosix && e->status() == 110) return true;
  }
  return false;
}

// The chain holds the system error errnum.
inline bool HasErrno(const Error& err, int errnum) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->kind() == kPosix && e->status() == errnum) return true;
  }
  return false;
}

}  // namespace orv::neterr
