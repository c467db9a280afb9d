// Helpers for the stack's tests.
#pragma once

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <span>

#include "netstack/tcp.h"

namespace netstack::testing {

inline asio::awaitable<boost::system::error_code> writeAll(TcpStream& s,
                                                           std::span<const std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

inline asio::awaitable<boost::system::error_code> readAll(TcpStream& s, std::span<std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

}  // namespace netstack::testing
