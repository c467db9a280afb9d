// "host:port" texts, split and read by one set of rules (those of Go's
// net.SplitHostPort, which the texts of the protocols follow): "host:port",
// or "[host]:port" for a host that has colons (an IPv6 address).
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

struct HostPort {
  std::string host;        // without the brackets; may be empty
  std::string port;        // as written; may be empty
  bool bracketed = false;  // written "[host]:port"
};

// None without a colon, for a colon in an unbracketed host, and for a bracket
// anywhere but around the host.
std::optional<HostPort> splitHostPort(std::string_view text);

// A port as written: decimal digits alone (no sign, no blanks), 0 to 65535.
std::optional<std::uint16_t> parsePort(std::string_view text);

// An IP address literal and a port, as the program writes them:
// "a.b.c.d:port", or "[v6]:port" (an IPv6 address always in brackets, an
// IPv4 one never).
struct IpPort {
  boost::asio::ip::address address;
  std::uint16_t port = 0;
};
std::optional<IpPort> parseIpPort(std::string_view text);

// The text of an address and port in that form.
std::string ipPortText(const boost::asio::ip::address& address, std::uint16_t port);

}  // namespace base
