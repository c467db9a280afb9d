#include "control/address.h"

#include "base/host_port.h"
#include "base/url.h"
#include "control/protocol.h"

namespace control {

bool isLoopbackName(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string controlURL(std::string_view address) {
  const auto split = base::splitHostPort(address);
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
  const auto split = base::splitHostPort(address);
  if (!split || split->host.empty()) return false;
  if (split->host.find_first_of(":[]") != std::string::npos) return false;
  const auto port = base::parsePort(split->port);
  return port && *port >= 1;
}

}  // namespace control
