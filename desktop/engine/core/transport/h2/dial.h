// Dialing of the transports over HTTP ("grpc", "xhttp") for DialStream: TCP, then TLS with
// ALPN (or REALITY), then an HTTP/2 connection shared by the tunnels to one server (or, for xhttp
// over HTTP/1.1, a connection per request). Shared connections are closed with their instance.
#pragma once

#include <chrono>

#include "core/config.h"
#include "core/net.h"
#include "core/transport/transport.h"

namespace orv::core {

class Instance;

asio::awaitable<Result<StreamPtr>> DialGrpc(Instance* inst, const Destination& server,
                                            const StreamConfig& sc, const SockoptConfig& so,
                                            std::chrono::milliseconds limit);
asio::awaitable<Result<StreamPtr>> DialXhttp(Instance* inst, const Destination& server,
                                             const StreamConfig& sc, const SockoptConfig& so,
                                             std::chrono::milliseconds limit);

}  // namespace orv::core
