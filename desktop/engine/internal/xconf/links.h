// Share links ("vless://", "trojan://") turned into proxy-core outbounds and configurations.
// Pure functions over fresh JSON trees: no state, callable from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsonx/jsonx.h"

namespace orv::xconf {

// Query parameters of a link, decoded; a repeated key keeps its last value.
using LinkQuery = std::map<std::string, std::string, std::less<>>;

// One parsed share link.
struct shareLink {
  std::string user;  // user name of the user information, percent-decoded
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;      // 1..65535
  LinkQuery query;
};

// True when text begins with exactly "vless://" or "trojan://" (case-sensitive).
bool isShareLink(std::string_view text);

// RFC 3986 parse of the link (fragment cut off). Refusal: "Ссылка не разобралась".
Result<shareLink> parseLink(std::string_view link);

// Query-component decoding ("%XX" and "+"); a malformed escape returns text unchanged.
std::string unescape(std::string_view text);

// Display name: the decoded fragment, else the host name, else "Server".
std::string ServerName(std::string_view link);

Result<jsonx::Object> parseVless(std::string_view link);
Result<jsonx::Object> parseTrojan(std::string_view link);

// The "streamSettings" of a link's outbound.
jsonx::Object buildStreamSettings(const LinkQuery& q, const std::string& host);

// A whole configuration (log, empty inbounds, proxy/direct/block outbounds) without "remarks".
// Other schemes: "Протокол пока не поддержан: " and the link's first 12 bytes.
Result<jsonx::Object> BuildLinkConfig(std::string_view link);

}  // namespace orv::xconf
