// Test-only: helpers for the stack's tests and benchmarks.
#pragma once

#include <span>

#include "netstack/tcp.h"

namespace netstacktest {

// Writes, or reads, all of `b` on a stream; the first error, or none.
asio::awaitable<boost::system::error_code> writeAll(netstack::TcpStream& s,
                                                    std::span<const std::uint8_t> b);
asio::awaitable<boost::system::error_code> readAll(netstack::TcpStream& s,
                                                   std::span<std::uint8_t> b);

}  // namespace netstacktest
