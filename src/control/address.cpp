#include "control/address.h"

#include "base/url.h"
#include "control/protocol.h"

namespace control {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return std::nullopt;
    }
    const auto host = address.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(address.substr(close + 2))};
  }
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto host = address.substr(0, colon);
  if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  const auto port = address.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(port)};
}

bool isLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string controlURL(std::string_view address) {
  const auto split = splitHostPort(address);
  const std::string host = split ? split->host : std::string(address);
  std::string url = isLoopbackName(host) ? "ws" : "wss";
  url += "://";
  url += address;
  url += kPath;
  return url;
}

bool relayURLOK(std::string_view url) {
  const auto parts = base::parseURL(url);
  if (!parts || parts->host.empty()) return false;
  if (parts->scheme == "wss") return true;
  return parts->scheme == "ws" && isLoopbackName(parts->host);
}

bool stunOK(std::string_view address) {
  const auto split = splitHostPort(address);
  if (!split || split->host.empty()) return false;
  if (split->host.find_first_of(":[]") != std::string::npos) return false;
  const std::string& port = split->port;
  if (port.empty() || port.size() > 5 || !allDigits(port)) return false;
  const int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

}  // namespace control
