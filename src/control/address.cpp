#include "control/address.h"

#include "control/protocol.h"

namespace control {

namespace {

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The host name of a URL authority ("user@host:port"), or nullopt when the
// port part is not made of digits or a bracket is unbalanced.
std::optional<std::string> authorityHost(std::string_view authority) {
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !allDigits(rest.substr(1)))) return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::string(authority);
  if (!allDigits(authority.substr(colon + 1))) return std::nullopt;
  return std::string(authority.substr(0, colon));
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
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme;
  for (char c : url.substr(0, colon)) scheme += lower(c);
  if (url.substr(colon + 1, 2) != "//") return false;
  auto authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const auto host = authorityHost(authority);
  if (!host || host->empty()) return false;
  if (scheme == "wss") return true;
  return scheme == "ws" && isLoopbackName(*host);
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
