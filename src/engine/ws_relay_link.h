// The relay link over a WebSocket to the relay server, with the relay's UDP
// path on the bind's socket; send() chooses between the two (who carries a
// datagram, in both steps: path_bind.h).
//
//   hello   node->relay  text {"v":"relay/3","ticket":T}, the session's bytes
//   answer  relay->node  text {"v":..,"admitted":{..,"token":..}} or {"v":..,"error":{"code":..}}
//   frames  both ways    binary: other node's key (32) + payload (<= 65,535)
//   notices relay->node  text {"v":..,"error":{"code":..}}; "replaced" ends it
//
// Per connection a reading task and a keep-alive task (ping every 10 s, pong
// within 5 s). `mu_` guards the connection fields and is never held during
// network input or output or while a callback runs; `sendMu_` makes relay UDP
// sends one at a time. The link never redials by itself: redial() is the
// bind's, after a network change.
#pragma once

#include <mutex>

#include "base/event.h"
#include "base/websocket.h"
#include "engine/relay_link.h"
#include "engine/relay_udp.h"

namespace engine {

class WsRelayLink final : public RelayLink, public std::enable_shared_from_this<WsRelayLink> {
 public:
  // `trust`: the certificates a wss relay may present (extra ones for tests).
  explicit WsRelayLink(asio::any_io_executor ex, base::Trust trust = {})
      : ex_(std::move(ex)), trust_(std::move(trust)) {}

  asio::awaitable<base::Error> connect(base::Context ctx, std::string url, std::optional<Addr> stun,
                                       std::string hello) override;
  asio::awaitable<base::Error> redial() override;
  asio::awaitable<base::Error> send(ByteView payload, Wall deadline, Key to) override;
  bool connected() override;
  std::optional<Addr> stunAddr() override;
  void setUDP(std::shared_ptr<UdpSocket> sock) override;
  void onUDP(ByteView datagram, const Addr& from, Mono now, bool live) override;
  void tick(Mono now, bool live) override;
  void stop() override;
  void shutdown() override;
  void setOnLost(std::function<void(std::string reason)> fn) override;
  void setOnFrame(FrameFn fn) override;
  void setOnConnected(std::function<void()> fn) override;

 private:
  struct Dialed {
    std::shared_ptr<base::WebSocket> socket;
    std::optional<Token> token;
  };
  // The arguments of a connect().
  struct Dial {
    base::Context ctx;
    std::string url;
    std::optional<Addr> stun;
    std::string hello;
  };
  // One dial at a time: the relay keeps one connection per node, so a dial
  // admitted after a later one that finished first would replace it.
  asio::awaitable<void> takeTurn();
  void passTurn();
  // connect() once the turn is taken.
  asio::awaitable<base::Error> connectInTurn(Dial args);
  asio::awaitable<base::Result<Dialed>> dialRelay(base::Context ctx, std::string url,
                                                  std::string hello, std::string version);
  asio::awaitable<void> reading(std::shared_ptr<base::WebSocket> socket, std::string version);
  // Holds the socket only while it pings, and sleeps on a timer alone: a
  // task that held it while waiting on its closed() signal (whose waiters
  // it holds in turn) would keep it and its connection alive for good if
  // the runtime ended before the socket's posted close ran. So it ends at
  // the first wake-up after the connection has closed.
  asio::awaitable<void> keepAlive(std::weak_ptr<base::WebSocket> weak);
  void deliver(ByteView payload, const Key& sender);

  asio::any_io_executor ex_;
  const base::Trust trust_;
  std::mutex mu_;
  std::shared_ptr<base::WebSocket> socket_;
  std::shared_ptr<RelayUDP> udp_;
  std::optional<Addr> stun_;
  std::optional<Dial> last_;  // of the latest connect() that succeeded
  std::shared_ptr<UdpSocket> sock_;
  bool stopped_ = false;
  bool dialing_ = false;  // a dial has the turn
  base::Event turnFree_;  // raised when it passes the turn
  std::function<void(std::string)> onLost_;
  FrameFn onFrame_;
  std::function<void()> onConnected_;
  std::mutex sendMu_;
};

}  // namespace engine
