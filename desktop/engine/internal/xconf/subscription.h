// Subscription bodies (a JSON array of configurations, a JSON array of share links, share
// links one per line, or that text in base64) turned into server lists. Pure functions over
// fresh trees, callable from any thread; callers own what they get.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"  // TrimSpace, as the download policy trims bodies
#include "jsonx/jsonx.h"

namespace orv::xconf {

// The server list of a body. Every failure is a FormatError; never an empty list without one.
Result<jsonx::Array> ParseSubscription(std::string_view body);

// The share links of a text body (base64 decoded first when it is), in order.
std::vector<std::string> extractShareLinks(std::string_view body);

// The body decoded from standard or URL-safe base64 (white space ignored, padding added),
// when that works and the result contains "://".
std::optional<std::string> tryBase64(std::string_view text);

// One configuration per convertible link, "remarks" set; failing links are skipped.
jsonx::Array configsFromLinks(const std::vector<std::string>& links);

// The elements that are objects with an "outbounds" array, unchanged and in order.
jsonx::Array keepConfigs(const jsonx::Array& items);

}  // namespace orv::xconf
