#include "base/host_port.h"

namespace base {

std::optional<HostPort> splitHostPort(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort split;
  std::size_t hostStart = 0, hostEnd = 0;  // where a bracket may no longer be
  if (text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    split.host = text.substr(1, close - 1);
    split.bracketed = true;
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    split.host = text.substr(0, colon);
    if (split.host.find(':') != std::string::npos) return std::nullopt;
  }
  if (text.find('[', hostStart) != std::string_view::npos) return std::nullopt;
  if (text.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  split.port = text.substr(colon + 1);
  return split;
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<IpPort> parseIpPort(std::string_view text) {
  const auto split = splitHostPort(text);
  if (!split) return std::nullopt;
  const auto port = parsePort(split->port);
  if (!port) return std::nullopt;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(split->host, ec);
  if (ec || address.is_v6() != split->bracketed) return std::nullopt;
  return IpPort{address, *port};
}

std::string ipPortText(const boost::asio::ip::address& address, std::uint16_t port) {
  const std::string host = address.to_string();
  return (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace base
