// The device's transport: every remote node is named by its WireGuard key,
// and each datagram goes over a direct UDP path proven within the last 15 s
// or, lacking one, through the relay link.
//
// Who carries a datagram is decided in two steps, each where what it needs
// is known (this is the one place that says so):
//  1. Direct or relay: send() (routeLocked, path_bind.cpp) sends it straight
//     to the peer's proven direct address while that proof is fresh and the
//     ticket is live; otherwise it hands it to the relay link.
//  2. Relay UDP or relay WebSocket: WsRelayLink::send (ws_relay_link.cpp)
//     sends it as a relay UDP message while the relay's UDP path is up and
//     it fits one (RelayUDP::fits, relay_udp.cpp); otherwise, and when that
//     send fails, as a WebSocket frame.
//
// One IPv4 UDP socket (the path socket) carries four kinds of datagram, told
// apart as they arrive: STUN answers, path messages ("ORNA"), the relay's UDP
// messages ("RLY2", "RLYC") and WireGuard datagrams. The relay link delivers
// WireGuard datagrams into a bounded queue (1024, excess dropped) that the
// relay receive function drains, and path messages straight to `handle`.
//
// Locking: `mu_` guards the whole state, including every peer record of path
// discovery. It is held for table work only: no datagram is written, no relay
// operation that may block and no callback (`onPath`, `initiate`) runs while
// it is held. The relay link's lock may be taken under it, never the reverse.
//
// path_bind.cpp: endpoints, lifecycle, receive and send paths, attribution,
// the stale-session nudge, sending path messages.
// path_discovery.cpp: the peer table, discovery passes, the ticker, incoming
// path messages, the STUN exchange.
// path_change.cpp: network changes (the host's addresses and default route,
// a return from sleep, a direct path gone silent) and what follows them.
//
// Path messages for the relay leave one at a time, in the order they were
// made under the lock: the peer keeps the last candidate list it receives,
// and concurrent writes to the relay keep no order, so a list made earlier
// could otherwise arrive after a newer one and leave the peer without the
// addresses to probe.
//
// STUN answers reach only the exchange that asked: each exchange under way
// is listed with its server and the transaction ids it sent, and an answer
// is taken only from that server, for one of those ids, and when it names an
// IPv4 address. Anything else that looks like STUN is dropped where it
// arrives, so no volume of it delays an exchange or is kept.
#pragma once

#include <boost/asio/ip/network_v4.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/event.h"
#include "base/queue.h"
#include "engine/discovery.h"
#include "engine/port_mapper.h"
#include "engine/relay_link.h"
#include "engine/stun.h"
#include "wg/bind.h"

namespace engine {

using Network = std::optional<boost::asio::ip::network_v4>;

// Switches path discovery on; `onPath` is called when a peer's path text
// changes. `router` gives the address to ask for a port mapping
// (defaultRouter for the nodes); none: no port mapping.
struct Paths {
  std::function<void()> onPath;
  std::function<std::optional<Addr>()> router;
};

class RelayEndpoint : public wg::Endpoint {
 public:
  explicit RelayEndpoint(const Key& key) : key_(key) {}
  std::string text() const override;  // the key in unpadded base64url
  std::vector<std::uint8_t> bytes() const override;
  const Key& key() const { return key_; }

 private:
  Key key_;
};

// This node's own candidate addresses: up, non-loopback interfaces' IPv4
// addresses outside loopback, link-local and `network`, with `port`.
std::vector<Addr> local(const Network& network, std::uint16_t port);

class PathBind : public wg::Bind, public std::enable_shared_from_this<PathBind> {
 public:
  // Lists the own candidates; `local` unless a test gives another.
  using LocalFn = std::function<std::vector<Addr>(const Network&, std::uint16_t port)>;

  // `paths` switches discovery on. The relay link's callbacks are set here.
  static std::shared_ptr<PathBind> create(asio::any_io_executor ex,
                                          std::shared_ptr<RelayLink> relay,
                                          std::optional<Paths> paths, Network network,
                                          base::Clocks clocks = {}, LocalFn localFn = local);

  // wg::Bind
  base::Result<Opened> open(std::uint16_t port) override;
  base::Error close() override;
  asio::awaitable<base::Error> send(std::span<const std::span<const std::uint8_t>> datagrams,
                                    wg::EndpointPtr to) override;
  base::Result<wg::EndpointPtr> parseEndpoint(std::string_view text) override;
  base::Error setMark(std::uint32_t) override { return {}; }
  std::size_t batchSize() const override { return wg::kReceiveBatch; }

  // For the engine.
  asio::awaitable<base::Error> connect(base::Context ctx, std::string url, std::string stunText,
                                       std::string hello);
  void setDeadline(Wall deadline);
  bool isStopped();
  void stop();
  void shutdown() { relay_->shutdown(); }
  std::string stats() const { return relay_->stats(); }
  // Asks the device for a handshake with a peer; a no-op until set.
  void setInitiate(std::function<void(const Key&)> fn);
  // Where the process's first open says what the system granted the path
  // socket (its buffers, segmented sends, coalesced reads); nowhere until set.
  void setTrace(std::function<void(const std::string&)> fn);
  RelayLink& relay() { return *relay_; }

  // Path discovery (path_discovery.cpp).
  void setKeys(const std::optional<Key>& privateKey, const std::vector<Key>& peerKeys);
  asio::awaitable<void> discover();
  void tick(Mono now);
  std::map<Key, std::string> peerPaths();

  // Entry points of incoming traffic, public for the relay link and for tests.
  void fromRelay(ByteView payload, const Key& sender);
  void handle(ByteView datagram, const std::optional<Addr>& source);
  // A datagram that looks like STUN, from `source`.
  void answerSTUN(ByteView datagram, const Addr& source);
  // Asks `server` for this node's address as seen from outside: up to
  // kStunAttempts requests, each given kStunWait for an answer.
  asio::awaitable<std::optional<Addr>> stun(base::Context ctx, Addr server);

  // The host's addresses or routes may have changed (path_change.cpp).
  void networkChanged();

 private:
  // One outgoing path message; `to` none: through the relay.
  struct Out {
    Key key{};
    std::optional<Addr> to;
    std::vector<std::uint8_t> payload;
  };
  struct Heard {
    Key key{};
    Mono at{};
  };
  // A queue of at most `capacity` entries (the count is guarded by mu_).
  struct BoundedQueue {
    explicit BoundedQueue(std::size_t cap) : capacity(cap) {}
    base::Queue<std::vector<std::uint8_t>> items;
    std::size_t count = 0;
    std::size_t capacity;
  };
  // A STUN exchange under way.
  struct StunWait {
    Addr server;
    std::vector<StunTxid> sent;  // one per request, at most kStunAttempts
    std::optional<Addr> answer;  // the first acceptable answer
    base::Event answered;
  };
  using PeerPtr = std::shared_ptr<Peer>;
  struct Route {
    std::optional<Addr> direct;
    std::shared_ptr<UdpSocket> socket;
    Wall deadline{};
    bool live = false;
    std::vector<Out> check;  // a check of the direct path, to send
  };
  // What makes a review look at the network again.
  enum class Cause { Watch, Wake, Silence };
  // The network as the latest discovery pass or review saw it.
  struct Seen {
    std::vector<Addr> local;
    std::optional<Addr> router;
    std::optional<Addr> outside;  // STUN's answer
  };

  PathBind(asio::any_io_executor ex, std::shared_ptr<RelayLink> relay, std::optional<Paths> paths,
           Network network, base::Clocks clocks, LocalFn localFn);

  // Callers hold mu_.
  bool liveLocked() const { return !stopped_ && ticketLiveLocked(); }
  bool ticketLiveLocked() const { return ticketLive(deadline_, clocks_.wall()); }
  Route routeLocked(const Key& key, bool initiating);
  std::optional<Key> peerAtLocked(const Addr& source, ByteView datagram);
  void hearLocked(const Addr& source, const Key& key, Mono now);
  void arrivedLocked(const Key& key, ByteView datagram);
  void armLocked(const PeerPtr& p);
  std::vector<Out> probesLocked(Peer& p, Mono now);
  bool refreshShownLocked(Peer& p, Mono now);
  bool pushLocked(const std::shared_ptr<BoundedQueue>& q, std::vector<std::uint8_t> item);
  wg::EndpointPtr endpointLocked(const Key& key);

  // What the UDP receive function keeps between its calls (one per Open).
  struct UdpReader {
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(kMaxDatagram);
    unsigned burst = 0;  // reads in a row without going through the executor
    // A coalesced read: datagrams of `segment` bytes in buffer[at, end), from `from`.
    std::size_t at = 0, end = 0, segment = 0;
    Addr from;
  };
  asio::awaitable<base::Result<std::size_t>> receiveUDP(std::shared_ptr<UdpSocket> socket,
                                                        std::shared_ptr<UdpReader> reader,
                                                        std::span<wg::ReceiveSlot> slots);
  // One datagram from the path socket: handled here, or (a WireGuard
  // datagram of a known peer) copied into the first slot, giving 1.
  std::optional<std::size_t> classify(ByteView d, const Addr& source,
                                      std::span<wg::ReceiveSlot> slots);
  asio::awaitable<base::Result<std::size_t>> receiveRelay(std::shared_ptr<BoundedQueue> queue,
                                                          std::span<wg::ReceiveSlot> slots);
  // Moves the messages of `outs` that go through the relay behind those
  // already waiting (callers hold mu_); `outs` keeps the direct ones. True
  // when no task sends the waiting ones yet and the caller is to start one.
  [[nodiscard]] bool queueRelayLocked(std::vector<Out>& outs);
  // Sends the waiting relay messages one at a time until none is left.
  asio::awaitable<void> sendRelayed();
  void sendDirect(const std::vector<Out>& direct);
  // In a task of its own: the direct messages, the path change, and the
  // waiting relay messages when `startRelay`.
  void deliver(std::vector<Out> direct, bool startRelay, bool pathChanged);
  void notifyPath();
  asio::awaitable<void> run(base::Event done);
  // The port mapper's news: the own candidates with the mapping, to every peer.
  void mappingChanged(std::optional<Addr> mapped);

  // Network changes (path_change.cpp). A send over the direct path, which
  // may start its check.
  std::vector<Out> sentDirectLocked(const PeerPtr& p, Mono now);
  void heardLocked(const Key& key, const Addr& source, Mono now);
  void noteTickLocked(Mono now);
  // Compares the network with `seen_` and, when it changed, redials the
  // relay link if its connection may be dead, and runs a discovery pass.
  asio::awaitable<void> review(Cause cause);
  void startReview(Cause cause);

  asio::any_io_executor ex_;
  const std::shared_ptr<RelayLink> relay_;
  const bool enabled_;
  const Network network_;
  const base::Clocks clocks_;
  const LocalFn local_;
  const decltype(Paths::router) router_;
  std::shared_ptr<PortMapper> mapper_;  // with router_ only; made by create()

  mutable std::mutex mu_;
  std::shared_ptr<UdpSocket> udp_;
  Key public_{};
  std::map<Key, PeerPtr> peers_;
  std::map<Addr, Heard> byAddr_;
  std::map<Key, wg::EndpointPtr> endpoints_;  // handed out with received datagrams
  // Listed by the latest discovery pass on this socket (`found_`: the local
  // and STUN ones), then the port mapping's; none until then.
  std::optional<std::vector<Addr>> self_;
  std::vector<Addr> found_;
  Wall deadline_{};
  std::function<void()> onPath_;
  std::shared_ptr<BoundedQueue> queue_;
  std::vector<std::shared_ptr<StunWait>> stunWaits_;  // the exchanges under way
  std::deque<Out> relayOut_;   // path messages waiting for the relay, oldest first
  bool relaySending_ = false;  // a task is sending relayOut_
  base::Event done_;
  bool open_ = false;
  bool stopped_ = false;
  bool configured_ = false;
  std::function<void(const Key&)> initiate_ = [](const Key&) {};
  std::function<void(const std::string&)> trace_ = [](const std::string&) {};
  Seen seen_;
  bool remap_ = false;      // the next pass asks for the port mapping afresh
  bool reviewing_ = false;  // a review is due or under way
  Mono silenceReviewAt_{};  // the latest review for a silent path
  Mono tickMono_{};         // the latest tick, on both clocks
  Wall tickWall_{};
};

}  // namespace engine
