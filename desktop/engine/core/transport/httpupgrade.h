// HTTP/1.1 upgrade handshakes shared by the ws and httpupgrade transports: the request is
// written, the response head read (at most 16 KiB) and checked; bytes after the head are kept.
#pragma once

#include <map>
#include <string>

#include "core/net.h"
#include "core/transport/transport.h"

namespace orv::core {

struct HttpHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

enum class HeadParse { kOk, kNeedMore, kBad };
// Parses a response head ending in CRLF CRLF; *used is the head's length.
HeadParse ParseResponseHead(std::string_view in, HttpHead* head, size_t* used);

// Writes request and reads the head; the returned stream starts with the bytes after it.
asio::awaitable<Result<std::pair<StreamPtr, HttpHead>>> Upgrade(StreamPtr s, std::string request);

// The request line and headers of an upgrade to the given protocol ("websocket").
std::string UpgradeRequest(const StreamConfig& c, const std::string& host, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& extra);

// The httpupgrade transport: after a 101 answer the stream carries raw bytes.
asio::awaitable<Result<StreamPtr>> HttpUpgradeClient(StreamPtr s, const StreamConfig& c,
                                                     const std::string& host);

}  // namespace orv::core
