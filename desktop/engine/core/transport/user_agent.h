// The User-Agent that HTTP transports (ws, httpupgrade, gRPC, xhttp) send when the
// configuration names none: that of the browser version the connection's hello imitates. Pure;
// any thread.
#pragma once

#include <string>

#include "core/transport/transport.h"

namespace orv::core {

// The agent of the browser a fingerprint's hello imitates ("random": the process's pick);
// Chrome's for an empty or unknown name, whose hello is no browser's.
std::string BrowserUserAgent(const std::string& fingerprint);
// BrowserUserAgent of the fingerprint of sc's security (TLS or REALITY; none without either).
std::string ShapeUserAgent(const StreamConfig& sc);

}  // namespace orv::core
