// Test-only: helpers for the stack's tests and benchmarks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "netstack/tcp.h"

namespace netstacktest {

// Bytes with no short period, so that a segment delivered twice or in the
// wrong place shows.
std::vector<std::uint8_t> patterned(std::size_t size);

// Writes, or reads, all of `b` on a stream; the first error, or none.
asio::awaitable<boost::system::error_code> writeAll(netstack::TcpStream& s,
                                                    std::span<const std::uint8_t> b);
asio::awaitable<boost::system::error_code> readAll(netstack::TcpStream& s,
                                                   std::span<std::uint8_t> b);

}  // namespace netstacktest
