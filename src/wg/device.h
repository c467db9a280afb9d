// A WireGuard device on a tunnel device and a transport binding.
//
// Tasks (coroutines on the executor given to create(), which may run on
// several threads): kLanes lanes read the tunnel device and send (send.cpp),
// kLanes per receive function of the binding receive (receive.cpp), one
// steps the peers' timers. The lanes of one direction take turns (turns.h)
// to read and to hand on, in the order they read, and encrypt or decrypt
// side by side. One lock, `mu_`, guards all tables and peer state; it is
// held for table work and handshake arithmetic only, never across a send, a
// write or a co_await. Transport encryption and decryption run outside it.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clocks.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"
#include "wg/allowed_ips.h"
#include "wg/bind.h"
#include "wg/logger.h"
#include "wg/peer.h"
#include "wg/ratelimiter.h"
#include "wg/tun.h"
#include "wg/turns.h"

namespace wg {

class Device : public std::enable_shared_from_this<Device> {
 public:
  // The device starts down, with roaming on. `clocks.wall` gives the
  // handshake timestamps and the time of the last handshake.
  static std::shared_ptr<Device> create(boost::asio::any_io_executor executor,
                                        std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                        Logger logger, base::Clocks clocks = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Applies a configuration text atomically (see uapi.h).
  base::Error ipcSet(std::string_view text);
  // The configuration and state as text, without the final "errno=" line.
  base::Result<std::string> ipcGet();
  // Serves one whole UAPI request ("get=1\n\n" or "set=1\n...\n\n") and returns
  // the reply, ending in "errno=N\n\n"; an unknown operation gives "".
  std::string uapi(std::string_view request);

  // Off: a peer's endpoint is only ever the configured one.
  void setRoaming(bool on);

  base::Error up();
  base::Error down();
  // Closes the binding and the tunnel device; afterwards every call fails.
  void close();
  bool isClosed() const;
  // Raised once the device has closed (by close(), or by itself when its
  // tunnel device failed).
  base::Event done() const { return done_; }

  // Makes the peer send a handshake initiation now (not as a retry; the
  // once-per-kRekeyTimeout limit still holds).
  base::Error sendHandshake(const Key& peerPublicKey);

  // Test setting: answer every handshake without a valid mac2 with a cookie.
  void setUnderLoad(bool forced);
  // Test setting: the bytes a batch needs for its lane to hand the reading
  // on to the next lane (kLaneHandOn); 0: every batch does.
  void setLaneHandOn(std::size_t bytes) { handOn_.store(bytes, std::memory_order_relaxed); }

 private:
  struct IndexEntry {
    PeerPtr peer;
    KeypairPtr keypair;  // none: the index belongs to the peer's handshake
  };

  Device(boost::asio::any_io_executor executor, std::shared_ptr<Tun> tun,
         std::shared_ptr<Bind> bind, Logger logger, base::Clocks clocks);
  void start();
  TimePoint now() const { return clocks_.monotonic(); }
  std::chrono::system_clock::time_point wallNow() const { return clocks_.wall(); }
  Duration jitter() const;

  // The device's tasks take `self` when spawned, which keeps the device alive
  // until they end; one that took it only once running could find it gone.

  // device.cpp: configuration and tables (callers hold mu_)
  DeviceConfig snapshotLocked() const;
  void commitLocked(DeviceConfig& staged, std::vector<PeerPtr>& keepaliveNow);
  void setPrivateKeyLocked(const std::optional<Key>& key);
  PeerPtr addPeerLocked(const PeerConfig& config);
  void removePeerLocked(const PeerPtr& peer);
  void rebuildAllowedIpsLocked();
  std::uint32_t newIndexLocked(const PeerPtr& peer, KeypairPtr keypair);
  void dropIndexLocked(std::uint32_t index);
  void clearSessionsLocked(Peer& peer);
  void installKeypairLocked(const PeerPtr& peer, const SessionKeys& keys);
  bool underLoadLocked(TimePoint now);
  base::Error openBindLocked(std::uint16_t port);
  void closeBindLocked();
  boost::asio::awaitable<void> runTimers(std::shared_ptr<Device> self);

  // What the lanes of one direction share: the turns to read and to hand
  // on (a lane takes its ticket for the second in its reading turn), and
  // whether a read met the end (read and set in the reading turn), after
  // which no lane reads again.
  struct LaneTurns {
    explicit LaneTurns(const boost::asio::any_io_executor& ex) : read(ex), write(ex) {}
    Turns read, write;
    bool ended = false;
  };

  // send.cpp
  void startSendLanes();
  boost::asio::awaitable<void> sendLane(std::shared_ptr<Device> self,
                                        std::shared_ptr<LaneTurns> turns);
  // A plaintext of `size` bytes at kTransportHeaderSize in `buffer`.
  struct Outgoing {
    std::span<std::uint8_t> buffer;
    std::size_t size = 0;
  };
  // Packets for one peer on their way out: counted (prepareLocked), sealed
  // (seal), sent (transmit).
  struct Run {
    PeerPtr peer;
    std::span<const Outgoing> packets;
    KeypairPtr kp;
    EndpointPtr to;
    TimePoint t;  // one clock reading serves the whole run
    std::array<std::uint64_t, kSendBatch> counters{};
    std::size_t sealed = 0;  // the first `sealed` packets have a counter; the rest were staged
    bool staged = false;
    bool anyData = false;
    std::array<Bytes, kSendBatch> datagrams{};
    std::size_t ready = 0;  // datagrams sealed
  };
  void prepareLocked(Run& r);
  void seal(Run& r);
  boost::asio::awaitable<void> transmit(Run& r);
  boost::asio::awaitable<void> sendPackets(PeerPtr peer, std::span<const Outgoing> packets);
  boost::asio::awaitable<void> sendKeepalive(PeerPtr peer);
  boost::asio::awaitable<void> sendStaged(PeerPtr peer);
  boost::asio::awaitable<void> sendInitiation(PeerPtr peer, bool isRetry);
  boost::asio::awaitable<bool> sendTo(Peer& peer, EndpointPtr to, std::span<const Bytes> datagrams);
  void stageLocked(Peer& peer, Bytes packet);

  // receive.cpp
  void startReceiveLanes(ReceiveFn fn);
  boost::asio::awaitable<void> receiveLane(std::shared_ptr<Device> self,
                                           std::shared_ptr<ReceiveFn> fn,
                                           std::shared_ptr<LaneTurns> turns);
  // Handshake messages and cookie replies.
  boost::asio::awaitable<void> handleMessage(std::span<std::uint8_t> d, EndpointPtr from);
  boost::asio::awaitable<void> handleHandshake(std::span<std::uint8_t> d, EndpointPtr from);
  // The two halves of a handshake message that passed the checks against
  // load; each gives the peer whose session it installed. An initiation
  // fills `response`, to be sent to the peer's endpoint.
  PeerPtr acceptInitiationLocked(std::span<std::uint8_t, kInitiationSize> d,
                                 const EndpointPtr& from, TimePoint t,
                                 std::span<std::uint8_t, kResponseSize> response);
  PeerPtr acceptResponseLocked(std::span<std::uint8_t, kResponseSize> d, const EndpointPtr& from,
                               TimePoint t);
  // What both halves do for a genuine message: count it, follow the peer's
  // endpoint if roaming, and step the timers that hear from the peer.
  void handshakeReceivedLocked(Peer& peer, std::size_t size, const EndpointPtr& from, TimePoint t);
  // Derives the session from the peer's finished handshake, installs it and
  // wipes the keys.
  void installSessionLocked(const PeerPtr& peer, TimePoint t);
  void handleCookieReply(Bytes d);
  // A transport datagram of a batch on its way in; the session it names is
  // found under the lock, and held by the batch's Holds.
  struct Incoming {
    std::span<std::uint8_t> d;
    EndpointPtr from;
    std::uint64_t counter = 0;
    Peer* peer = nullptr;
    Keypair* kp = nullptr;  // none: not for a live session, or not genuine
    std::size_t hold = 0;   // the peer's entry in Holds::peers
    std::size_t plain = 0;  // the plaintext's size once opened
  };
  struct Holds {
    std::vector<KeypairPtr> keypairs;
    std::vector<PeerPtr> peers;
    std::vector<PeerPtr> confirmed, refresh;  // peers to act for after the batch
    void clear() {
      keypairs.clear();
      peers.clear();
      confirmed.clear();
      refresh.clear();
    }
  };
  // Opens a run of transport datagrams, taking the lock twice for all of
  // them, and adds the packets they carry (inside each datagram) to
  // `packets`, for the tunnel device, in order.
  boost::asio::awaitable<void> openTransports(std::span<Incoming> batch, Holds& holds,
                                              std::vector<std::span<const std::uint8_t>>& packets);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger log_;
  base::Clocks clocks_;
  // On a strand of its own: the timer task re-arms it while close() cancels it.
  boost::asio::steady_timer ticker_;

  std::mutex setMu_;  // one configuration change at a time
  mutable std::mutex mu_;
  bool up_ = false;
  bool closed_ = false;
  bool roaming_ = true;
  bool forcedUnderLoad_ = false;
  Identity identity_;
  CookieChecker cookieChecker_;
  RateLimiter rateLimiter_;
  std::uint16_t listenPort_ = 0;  // configured
  std::uint16_t boundPort_ = 0;   // what the open binding reports
  std::uint32_t fwmark_ = 0;
  std::vector<PeerPtr> peers_;  // configuration order
  std::map<Key, PeerPtr> byKey_;
  AllowedIps<PeerPtr> allowedIps_;
  std::unordered_map<std::uint32_t, IndexEntry> indices_;
  std::uint64_t bindGeneration_ = 0;
  TimePoint loadWindowStart_{};
  int loadCount_ = 0;
  TimePoint underLoadUntil_{};
  std::atomic<std::size_t> handOn_{kLaneHandOn};
  base::Event done_;
};

}  // namespace wg
