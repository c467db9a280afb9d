// Addresses the control package reads: the control server's, relay URLs and STUN servers.
#pragma once

#include <string>
#include <string_view>

namespace control {

// "ws" for the loopback names, else "wss"; then "://" + address + "/subnet-control/1".
std::string controlURL(std::string_view address);

// Whether `host` is exactly one of the names that may be reached without TLS.
bool isLoopbackName(std::string_view host);

// A URL with a host whose scheme is "wss", or "ws" to a loopback name.
bool relayURLOK(std::string_view url);

// "host:port" with a host free of ':', '[' and ']' and a port from 1 to 65535.
bool stunOK(std::string_view address);

}  // namespace control
