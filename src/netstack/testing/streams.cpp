#include "netstack/testing/streams.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace netstacktest {

std::vector<std::uint8_t> patterned(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = std::uint8_t(i * 7 + i / 251);
  return bytes;
}

asio::awaitable<boost::system::error_code> writeAll(netstack::TcpStream& s,
                                                    std::span<const std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

asio::awaitable<boost::system::error_code> readAll(netstack::TcpStream& s,
                                                   std::span<std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

}  // namespace netstacktest
