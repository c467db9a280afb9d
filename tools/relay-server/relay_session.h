// The relay server's record of one admitted node, shared by its WebSocket
// half (relay_server.cpp) and its UDP half (relay_udp.cpp). Guarded by the
// server's `mu_`.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "relay_server.h"

namespace relay {

struct Server::Session {
  Key key{};
  std::string subnet;
  std::array<std::uint8_t, 16> token{};
  std::array<std::uint8_t, 8> id{};
  std::shared_ptr<Conn> link;
  // Relay UDP path.
  struct Challenge {
    std::array<std::uint8_t, 16> r{}, c{};
    ip::udp::endpoint from;
    std::chrono::steady_clock::time_point at{};
  };
  std::optional<Challenge> pending;
  std::optional<ip::udp::endpoint> udpAddr;
  std::chrono::steady_clock::time_point udpAt{};
  std::uint64_t lastN = 0;
};

}  // namespace relay
