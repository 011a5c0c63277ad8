// Getting a socket to a destination: the configured socket options and hooks, name
// resolution by the outbound's strategy, and a dial that tries each address within a limit.
#pragma once

#include <chrono>

#include "core/core.h"

namespace orv::core {

// Socket options and the process-wide hooks, before connect.
Status PrepareSocket(int fd, bool is_tcp, const SockoptConfig& so, std::string_view address);

// Addresses for a destination: its IP, or its domain resolved by the strategy ("AsIs": the
// process resolver; "UseIP*": the instance's DNS client).
asio::awaitable<Result<std::vector<asio::ip::address>>> Resolve(Instance* inst, const Address& a,
                                                                const std::string& strategy,
                                                                bool prefer_v6);

// A TCP connection to d within the limit, through the options and hooks.
asio::awaitable<Result<std::shared_ptr<TcpStream>>> DialTcp(Instance* inst, Destination d,
                                                            const SockoptConfig& so,
                                                            const std::string& strategy,
                                                            std::chrono::milliseconds limit);

}  // namespace orv::core
