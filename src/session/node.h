// What the session needs of its node (the data-plane engine), as a narrow
// interface: the connection code is written against it, the product runs it
// over engine::Engine (node.cpp), and tests give faults the real engine
// cannot be made to show (a configuration refused, a device that closes by
// itself, a relay lost before the connection stands).
//
// Callbacks (`onRelayLost`, the path handler of NodeOptions) run on engine
// tasks with no engine lock held; the session's only post steps from them.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "engine/engine.h"

namespace session {

class Node {
 public:
  using Wall = std::chrono::system_clock::time_point;
  virtual ~Node() = default;

  // Opens or reopens the relay link; `expiry` is the ticket's, the deadline
  // for carrying traffic.
  virtual asio::awaitable<base::Error> relay(base::Context ctx, std::string url, std::string stun,
                                             std::string hello, Wall expiry) = 0;
  virtual void onRelayLost(std::function<void(std::string reason)> fn) = 0;
  // Applies WireGuard configuration text; synchronous, never on the actor.
  virtual base::Error set(std::string_view text) = 0;
  virtual asio::awaitable<void> stop() = 0;
  virtual asio::awaitable<void> close() = 0;
  // Raised once the device has closed, by close() or by itself.
  virtual base::Event done() const = 0;
  // The path text ("direct", "relay") by peer key.
  virtual std::map<engine::Key, std::string> peerPaths() = 0;
  virtual asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port,
                                                              std::string target) = 0;
  virtual asio::awaitable<void> unexpose(std::uint16_t port) = 0;
  virtual asio::awaitable<base::Result<engine::Stream>> dial(base::Context ctx,
                                                             boost::asio::ip::tcp::endpoint to) = 0;
  // The operating-system interface's name; empty in user-space mode.
  virtual std::string interfaceName() const = 0;
  // The packet filter of the operating-system interface (system mode).
  virtual base::Error setFilter(const engine::Filter& filter) = 0;
};

using NodePtr = std::shared_ptr<Node>;

struct NodeOptions {
  boost::asio::ip::address_v4 address;  // the node's address in the subnet
  engine::Network network;              // the subnet's prefix
  std::function<void()> onPath;         // a peer's path text changed
  // System mode: the connection's interface, unopened; the engine opens it
  // and, from then on, closes it with its stop. None in user-space mode.
  std::shared_ptr<sys::Interface> iface;
};

// Makes the node of a new connection; the product's makes an engine with the
// default MTU and the TCP module, on the interface when one is given. Its
// error carries the interface's sys::StepError when a setup step failed.
using NodeFactory = std::function<base::Result<NodePtr>(base::Context ctx, asio::any_io_executor ex,
                                                        NodeOptions options)>;

// The factory over engine::Engine.
NodeFactory engineNodes();

}  // namespace session
