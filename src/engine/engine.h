// The data plane of one node, and the only face of it the rest of the program
// sees: a WireGuard device whose transport is the path bind and whose tunnel
// side is the user-space stack (netstack mode) or the operating system's
// interface (system mode, wrapped in the packet filter).
//
//   stack or system interface <-> device <-> path bind <-> path socket / relay link
//                                   ^
//   Set/Get: configuration text, rewritten by reconcileUAPI (device_config.h)
//
// Locking: `setMu_` makes configurations one at a time and keeps the final
// teardown of close() from overlapping one. set() is synchronous and holds it
// from start to end; close(), a coroutine, takes it only for a moment after
// stop() (so a running set() has finished, and any later one fails at its
// first stopped check) and tears down without it. stop() takes no lock that
// set() holds (only `watchMu_`, for the network watch's end): a set() in
// progress fails at its next stopped check.
//
// System mode has no TCP module and no datagram operations: dial()
// goes through the operating system's TCP, which the interface routes to the
// subnet, and expose(), connect(), listenUDP() and sendUDP() fail.
#pragma once

#include <atomic>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "engine/net_watch.h"
#include "engine/path_bind.h"
#include "engine/stream.h"
#include "netstack/stack.h"
#include "system/interface.h"
#include "wg/device.h"

namespace engine {

class FilterTun;
class TcpModule;

// The host's filter settings for what enters the system interface.
struct Filter {
  bool incoming = false;           // accept every incoming IPv4 packet
  std::vector<std::uint16_t> tcp;  // TCP destination ports open to the subnet
};

// engine/stream.h: `Stream`, a byte stream through the engine (over the
// user-space stack, or the operating system's TCP in system mode), usable by
// Beast as an AsyncReadStream and AsyncWriteStream.

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static constexpr int kDefaultMtu = 1352;

  struct Options {
    boost::asio::ip::address_v4 address;  // the node's address in the subnet
    Network network;                      // the subnet prefix, or none
    int mtu = 0;                          // the stack's; 0: kDefaultMtu
    bool tcp = false;                     // the TCP module may be used (netstack mode)
    // System mode: the interface, unopened (create() opens it with the
    // address, MTU and network); none: netstack mode.
    std::shared_ptr<sys::Interface> sys;
    std::optional<Paths> paths;  // switches path discovery on
  };

  // Handlers of received datagrams: source address, source port, the bytes
  // (valid only during the call).
  using DatagramFn = std::function<void(boost::asio::ip::address_v4, std::uint16_t,
                                        std::span<const std::uint8_t>)>;

  // A system interface handed over is closed when create() fails; its
  // open()'s error (a sys::StepError) comes back unchanged.
  static base::Result<std::shared_ptr<Engine>> create(base::Context ctx, asio::any_io_executor ex,
                                                      Options options);
  // An engine dropped without close() still stops and closes its device; the
  // module's shutdown then runs in a task of its own.
  ~Engine();

  // Configuration text in, rewritten against the device's own (errors begin
  // "set: ", "get: " or "up: ").
  base::Error set(std::string_view text);
  base::Result<std::string> get();

  // Sets the ticket expiry and (re)connects the relay link.
  asio::awaitable<base::Error> relay(base::Context ctx, std::string url, std::string stun,
                                     std::string hello, Wall expiry);
  void onRelayLost(std::function<void(std::string reason)> fn);
  std::string relayStats() const;
  std::map<Key, std::string> peerPaths();

  base::Error setFilter(const Filter& filter);

  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port, std::string target);
  asio::awaitable<void> unexpose(std::uint16_t port);
  asio::awaitable<base::Result<std::uint16_t>> connect(std::uint16_t localPort,
                                                       boost::asio::ip::address_v4 peer,
                                                       std::uint16_t peerPort);
  // A TCP connection to a member (an IPv4 address, or its IPv4-mapped form).
  asio::awaitable<base::Result<Stream>> dial(base::Context ctx, boost::asio::ip::tcp::endpoint to);

  // A UDP socket of the stack on `port` and a task that hands every datagram
  // to `handler`; the task ends silently at the first read error. Netstack
  // mode only, as is sendUDP().
  asio::awaitable<base::Error> listenUDP(std::uint16_t port, DatagramFn handler);
  // One datagram from an automatic port; `bytes` must outlive the await.
  asio::awaitable<base::Error> sendUDP(boost::asio::ip::address_v4 to, std::uint16_t port,
                                       std::span<const std::uint8_t> bytes);

  // The system interface's name; empty in netstack mode.
  std::string interfaceName() const;
  // Raised once the device has closed (by close(), or by itself).
  base::Event done() const;

  // Refuses all traffic from now on. Safe to call more than once.
  asio::awaitable<void> stop();
  // stop(), then once only and after a running set(): the module's shutdown,
  // the relay's polite close, the device's close. A second call returns once
  // that teardown has finished.
  asio::awaitable<void> close();

  // The MTU of the tunnel side (the stack's or the system interface's).
  int mtu() const;

 private:
  Engine(asio::any_io_executor ex, std::shared_ptr<PathBind> bind);

  // The device on `tun` with the bind as its transport, roaming off.
  void makeDevice(std::shared_ptr<wg::Tun> tun);

  asio::any_io_executor ex_;
  // netstack mode; shared so that it outlives a module still running when
  // the engine goes without close() (see ~Engine)
  std::shared_ptr<netstack::Stack> stack_;
  // system mode: the interface (closed by stop()) and the filter on its tun
  std::shared_ptr<sys::Interface> sys_;
  std::shared_ptr<FilterTun> iface_;
  std::shared_ptr<PathBind> bind_;
  std::shared_ptr<wg::Device> device_;
  std::shared_ptr<TcpModule> module_;  // netstack mode only
  // With path discovery: the host's network changes, told to the bind.
  // stop() ends it; `watchMu_` lets concurrent stops do that once.
  std::mutex watchMu_;
  std::unique_ptr<NetWatch> watch_;

  // Held by set() from start to end, and taken by close() before its teardown.
  std::mutex setMu_;
  std::atomic<bool> closing_{false};  // close()'s teardown has been claimed
  base::Event closed_;                // close()'s teardown has finished
};

}  // namespace engine
