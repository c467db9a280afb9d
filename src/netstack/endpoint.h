// An IPv4 address and port on the user-space stack.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <string>

namespace netstack {

struct Endpoint {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;

  bool operator==(const Endpoint&) const = default;
  // "10.0.0.1:80"
  std::string text() const { return address.to_string() + ":" + std::to_string(port); }
};

}  // namespace netstack
