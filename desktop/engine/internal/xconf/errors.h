// The three error classes of subscription fetching, the predicates that decide retries,
// mirrors and the disk cache, and the user-facing texts (no address ever reaches them).
// Pure; the compiled patterns are built once and shared read-only by every thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/neterr.h"

namespace orv::xconf {

inline constexpr std::string_view kFormatKind = "xconf-format";
inline constexpr std::string_view kHTTPKind = "xconf-http";
inline constexpr std::string_view kNetKind = "xconf-net";

// The subscription's content or link is wrong; final, never retried.
Error FormatError(std::string msg);
// The server answered with a status outside 200..299: "Подписка вернула HTTP %d".
Error HTTPError(int code);
// A transport failure; its text is the cause's and the chain continues into the cause.
Error NetError(const Error& err);

// The HTTP status of the first HTTPError in the chain, 0 when there is none.
int HTTPCode(const Error& err);

bool isClientError(int code);  // 400..499 except 408 and 429
bool isFatal(const Error& err);
bool WorthAnotherAddress(const Error& err);
bool allowCacheFallback(const Error& err);
bool IsNetworkError(const Error& err);
std::string PublicMessage(const Error& err);
// The core's refusal of a server's configuration, in words a user can act on: the section or
// the DNS server the core does not support, else the core's reason without the member path.
std::string CoreRefusalMessage(const Error& err);

// The same predicates over a Status: an absent error is not network, not fatal, and allows
// the cache; its public text is "Network error".
bool isFatal(const Status& st);
bool WorthAnotherAddress(const Status& st);
bool allowCacheFallback(const Status& st);
bool IsNetworkError(const Status& st);
std::string PublicMessage(const Status& st);

// URLs, IPv4 addresses (with port) and lower-case domain names become "***"; names whose
// last part is a kept file-name extension ("settings.json") stay.
std::string ScrubAddresses(std::string_view text);

// Host of a URL without port and brackets, or "?"; for log lines instead of whole URLs.
std::string URLHost(std::string_view url);

// The package's shared text patterns (also used when building routing and DNS sections).
bool HasSchemePrefix(std::string_view s);  // "^[a-z]+://"
bool IsIPv4Literal(std::string_view s);    // "^\d{1,3}(\.\d{1,3}){3}$"
bool IsIPv6Like(std::string_view s);       // "^[0-9a-f:]+$"
// "dat", "yml", "yaml", "json", "log", "so", "txt", "conf", "dll", "exe", "go".
bool IsKeptExtension(std::string_view ext);

}  // namespace orv::xconf
