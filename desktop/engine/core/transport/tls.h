// TLS client streams over a TCP connection (OpenSSL). Verification is on unless the
// configuration allows an insecure peer; roots come from OpenSSL's defaults, so SSL_CERT_FILE
// and SSL_CERT_DIR apply. A stream's operations run on the connection's executor (a strand).
#pragma once

#include "core/net.h"
#include "core/transport/transport.h"

namespace orv::core {

// Runs the handshake within the caller's time limit (enforced by closing tcp).
asio::awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TcpStream> tcp, const TlsConfig& c,
                                                const std::string& default_name);

// The protocol the server chose by ALPN on a stream TlsHandshake made ("" when none).
std::string NegotiatedAlpn(const StreamPtr& s);

}  // namespace orv::core
