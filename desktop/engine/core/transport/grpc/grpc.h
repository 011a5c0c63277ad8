// The "grpc" transport: a tunnel carried as one bidirectional-streaming gRPC call over
// HTTP/2. Each message is a protobuf with the bytes in field 1 (one field per message in the
// single-stream form "Tun", several in the multi form "TunMulti"). Streams may be used from
// any thread; they keep their HTTP/2 connection alive.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/net.h"
#include "core/transport/h2/h2.h"

namespace orv::core::grpc {

struct Settings {
  std::string service_name;
  bool multi_mode = false;
  std::string authority;   // empty: the TLS name or the server's address
  std::string user_agent;  // empty: none sent
};

// The request path of a service name: "name" gives "/name/Tun" (or "/name/TunMulti"); a name
// that begins with "/" is a whole path whose last segment names the two methods as
// "single|multi" (or one name for both).
Result<std::string> MethodPath(const std::string& service_name, bool multi);

// Appends one length-prefixed message carrying data.
void AppendMessage(std::vector<uint8_t>& out, std::span<const uint8_t> data);

// Turns the response body back into bytes, message by message.
class Decoder {
 public:
  // Appends the payload of every whole message in in to out; false with *err on bad input.
  bool Feed(std::span<const uint8_t> in, std::vector<uint8_t>& out, std::string* err);
  bool Idle() const { return buf_.empty(); }  // no partial message held

 private:
  std::vector<uint8_t> buf_;
};

// Opens the call on c; authority and scheme are those of the connection.
Result<StreamPtr> Open(const h2::ConnectionPtr& c, const Settings& s, const std::string& authority,
                       bool tls);

}  // namespace orv::core::grpc
