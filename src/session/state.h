// What the host is told about the connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/api_error.h"
#include "base/json.h"

namespace session {

struct Subnet {
  std::string name;
  std::string owner;              // left out when empty
  std::uint64_t deviceLimit = 0;  // left out when 0
  std::string network;            // left out when empty
  bool operator==(const Subnet&) const = default;
};

struct NodeState {
  std::string name, address, key, fqdn;
  bool operator==(const NodeState&) const = default;
};

struct PeerState {
  std::string name, address, key, fqdn;
  std::string path;  // "direct", "relay" or empty (left out)
  bool operator==(const PeerState&) const = default;
};

struct Filter {
  bool incoming = false;
  std::vector<std::uint16_t> tcp;  // ascending, no repeats; written even when empty
  bool operator==(const Filter&) const = default;
};

// Members appear in JSON in this order; unset ones are left out.
struct State {
  std::string phase = "idle";  // "idle", "connecting" or "connected"
  std::optional<Subnet> subnet;
  std::optional<NodeState> node;
  std::vector<PeerState> peers;  // left out when empty
  std::uint64_t ticketExp = 0;   // left out when 0
  std::optional<bool> control;
  std::optional<bool> relay;
  std::optional<std::string> interface;
  std::optional<Filter> filter;
  std::optional<api::Error> error;
  bool operator==(const State&) const = default;

  void write(base::json::Writer& w) const;
};

}  // namespace session
