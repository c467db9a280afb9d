// The relay link as the path bind sees it: one connection to the relay
// server that carries WireGuard datagrams and path messages to and from other
// nodes by key, its UDP path on the bind's socket, and its counters. What
// the bind sends here it has already decided not to send directly; the link
// decides between its UDP path and its WebSocket (both steps: path_bind.h).
//
// Locking: the link's own lock may be taken while the bind holds its lock
// (`connected`), never the other way round; the link calls its frame callback
// without holding its lock, and holds no lock while writing to the network.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/udp_socket.h"
#include "engine/discovery.h"

namespace engine {

using Wall = std::chrono::system_clock::time_point;  // zero: no ticket expiry
using UdpSocket = base::SharedUdpSocket;             // the path socket, shared with the bind

// The error of every send at or after the ticket expiry.
const base::Error& exchangeClosedError();  // "brisel: exchange closed: gate or ticket expiry"
// True when the ticket expiry is zero or still ahead of `now`.
inline bool ticketLive(Wall deadline, Wall now) { return deadline == Wall{} || now < deadline; }

struct Counter {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> bytes{0};
  void add(std::uint64_t n) {
    frames.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(n, std::memory_order_relaxed);
  }
};

class RelayLink {
 public:
  // A payload (WireGuard datagram or path message) and the sender the relay vouches for.
  using FrameFn = std::function<void(ByteView payload, const Key& sender)>;

  virtual ~RelayLink() = default;

  virtual asio::awaitable<base::Error> connect(base::Context ctx, std::string url,
                                               std::optional<Addr> stun, std::string hello) = 0;
  // connect() again with the arguments (the context too) of the last one
  // that succeeded, replacing the current connection: after a network change
  // that connection may be dead without knowing it, so a failed redial ends
  // it (reported as a loss). Fails without such a connect.
  virtual asio::awaitable<base::Error> redial() = 0;
  virtual asio::awaitable<base::Error> send(ByteView payload, Wall deadline, Key to) = 0;
  virtual bool connected() = 0;
  virtual std::optional<Addr> stunAddr() = 0;
  virtual void setUDP(std::shared_ptr<UdpSocket> sock) = 0;
  // `live`: the ticket has not expired.
  virtual void onUDP(ByteView datagram, const Addr& from, Mono now, bool live) = 0;
  virtual void tick(Mono now, bool live) = 0;
  virtual void stop() = 0;
  virtual void shutdown() = 0;

  // Set before the first connect.
  virtual void setOnLost(std::function<void(std::string reason)> fn) = 0;
  virtual void setOnFrame(FrameFn fn) = 0;
  virtual void setOnConnected(std::function<void()> fn) = 0;

  // {"sent":{"frames":N,"bytes":N},"received":{"frames":N,"bytes":N}}
  std::string stats() const;

  Counter sent;      // WireGuard datagrams handed over by the bind's Send
  Counter received;  // WireGuard datagrams delivered by the bind's relay receive function
};

}  // namespace engine
