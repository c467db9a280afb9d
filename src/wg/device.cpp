// Device lifecycle, configuration, the index table and the timer task.
#include "wg/device.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

namespace wg {

namespace asio = boost::asio;

std::shared_ptr<Device> Device::create(asio::any_io_executor executor, std::shared_ptr<Tun> tun,
                                       std::shared_ptr<Bind> bind, Logger logger,
                                       base::Clocks clocks) {
  std::shared_ptr<Device> d(new Device(std::move(executor), std::move(tun), std::move(bind),
                                       std::move(logger), std::move(clocks)));
  d->start();
  return d;
}

Device::Device(asio::any_io_executor executor, std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
               Logger logger, base::Clocks clocks)
    : executor_(std::move(executor)),
      tun_(std::move(tun)),
      bind_(std::move(bind)),
      log_(std::move(logger)),
      clocks_(std::move(clocks)),
      ticker_(asio::make_strand(executor_)) {}

Device::~Device() { wipe(identity_.priv); }

void Device::start() {
  std::weak_ptr<Device> weak = weak_from_this();
  tun_->onFailure([weak](base::Error err) {
    if (auto self = weak.lock()) {
      self->log_.errorf("tunnel device failed: " + err.text());
      self->close();
    }
  });
  startSendLanes();
  asio::co_spawn(ticker_.get_executor(), runTimers(shared_from_this()), asio::detached);
}

// Timer jitter needs no secrecy, and the send path asks for it per packet: a
// per-thread generator seeded once from the secure source.
Duration Device::jitter() const {
  thread_local std::minstd_rand rng([] {
    std::uint32_t seed;
    randomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&seed), sizeof seed));
    return seed;
  }());
  return Duration(rng() % kRekeyTimeoutJitterMax.count());  // up to a third of a second
}

// --- configuration ---

base::Error Device::ipcSet(std::string_view text) {
  std::lock_guard set(setMu_);
  DeviceConfig staged;
  struct Wiper {
    DeviceConfig& c;
    ~Wiper() { c.wipeSecrets(); }
  } wiper{staged};
  {
    std::lock_guard lock(mu_);
    if (closed_) return uapiError("device closed", EIO);
    staged = snapshotLocked();
  }
  auto parse = [this](std::string_view t) { return bind_->parseEndpoint(t); };
  if (auto err = applyConfig(staged, text, parse)) return err;

  std::vector<PeerPtr> keepalives;
  {
    std::lock_guard lock(mu_);
    if (closed_) return uapiError("device closed", EIO);
    // The only steps that can fail come first, so a failure changes nothing.
    if (staged.fwmark != fwmark_ && up_) {
      if (auto err = bind_->setMark(staged.fwmark)) return uapiError(err.text(), EIO);
    }
    if (staged.listenPort != listenPort_ && up_) {
      closeBindLocked();
      if (auto err = openBindLocked(staged.listenPort)) {
        if (auto again = openBindLocked(listenPort_)) {
          log_.errorf("reopening the binding failed: " + again.text());
        }
        return uapiError("listen_port: " + err.text(), EADDRINUSE);
      }
    }
    commitLocked(staged, keepalives);
  }
  for (auto& p : keepalives) asio::co_spawn(executor_, sendKeepalive(p), asio::detached);
  return {};
}

DeviceConfig Device::snapshotLocked() const {
  DeviceConfig c;
  if (identity_.valid) c.privateKey = identity_.priv;
  c.listenPort = listenPort_;
  c.fwmark = fwmark_;
  for (const PeerPtr& p : peers_) c.peers.push_back(p->config);
  return c;
}

void Device::commitLocked(DeviceConfig& staged, std::vector<PeerPtr>& keepaliveNow) {
  listenPort_ = staged.listenPort;
  fwmark_ = staged.fwmark;
  if (staged.privateKey.has_value() != identity_.valid ||
      (staged.privateKey && *staged.privateKey != identity_.priv)) {
    setPrivateKeyLocked(staged.privateKey);
  }
  for (const PeerPtr& p : std::vector<PeerPtr>(peers_)) {
    if (!staged.find(p->config.publicKey)) removePeerLocked(p);
  }
  std::vector<PeerPtr> order;
  for (PeerConfig& pc : staged.peers) {
    auto it = byKey_.find(pc.publicKey);
    PeerPtr peer;
    bool keepaliveChanged = false;
    if (it == byKey_.end()) {
      peer = addPeerLocked(pc);
      keepaliveChanged = pc.persistentKeepalive != 0;
    } else {
      peer = it->second;
      if (peer->config.presharedKey != pc.presharedKey) peer->statics.psk = pc.presharedKey;
      keepaliveChanged = peer->config.persistentKeepalive != pc.persistentKeepalive;
      peer->timers.setPersistentKeepalive(seconds(pc.persistentKeepalive));
      peer->config = pc;
    }
    if (up_ && keepaliveChanged && peer->config.persistentKeepalive) keepaliveNow.push_back(peer);
    order.push_back(std::move(peer));
  }
  peers_ = std::move(order);
  rebuildAllowedIpsLocked();
}

void Device::setPrivateKeyLocked(const std::optional<Key>& key) {
  wipe(identity_.priv);
  identity_.valid = key.has_value();
  identity_.priv = key.value_or(Key{});
  identity_.pub = key ? publicKey(*key) : Key{};
  cookieChecker_.setLocalKey(identity_.pub);
  for (const PeerPtr& p : peers_) {
    precompute(identity_, p->statics);
    clearSessionsLocked(*p);
  }
}

PeerPtr Device::addPeerLocked(const PeerConfig& config) {
  auto p = std::make_shared<Peer>();
  p->config = config;
  p->statics.remote = config.publicKey;
  p->statics.psk = config.presharedKey;
  precompute(identity_, p->statics);
  p->cookies.setRemoteKey(config.publicKey);
  p->timers.setPersistentKeepalive(seconds(config.persistentKeepalive));
  byKey_[config.publicKey] = p;
  return p;
}

void Device::removePeerLocked(const PeerPtr& peer) {
  clearSessionsLocked(*peer);
  peer->timers.stop();
  peer->staged.clear();
  peer->removed = true;
  byKey_.erase(peer->config.publicKey);
  std::erase(peers_, peer);
}

void Device::rebuildAllowedIpsLocked() {
  allowedIps_.clear();
  for (const PeerPtr& p : peers_) {
    for (const Prefix& prefix : p->config.allowedIps) allowedIps_.insert(prefix, p);
  }
}

// --- indices and sessions ---

std::uint32_t Device::newIndexLocked(const PeerPtr& peer, KeypairPtr keypair) {
  for (;;) {
    std::uint32_t index;
    randomBytes(MutableBytes(reinterpret_cast<std::uint8_t*>(&index), sizeof index));
    if (index == 0 || indices_.count(index)) continue;
    indices_.emplace(index, IndexEntry{peer, std::move(keypair)});
    return index;
  }
}

void Device::dropIndexLocked(std::uint32_t index) {
  if (index) indices_.erase(index);
}

void Device::clearSessionsLocked(Peer& peer) {
  for (KeypairPtr* kp : {&peer.previous, &peer.current, &peer.next}) {
    if (*kp) dropIndexLocked((*kp)->keys.localIndex);
    kp->reset();
  }
  if (peer.handshake.state != HandshakeState::None) dropIndexLocked(peer.handshake.localIndex);
  peer.handshake.clear();
}

void Device::installKeypairLocked(const PeerPtr& peer, const SessionKeys& keys) {
  auto kp = std::make_shared<Keypair>();
  kp->keys = keys;
  kp->created = now();
  indices_[kp->keys.localIndex] = IndexEntry{peer, kp};
  auto drop = [this](KeypairPtr& k) {
    if (k) dropIndexLocked(k->keys.localIndex);
    k.reset();
  };
  if (kp->keys.initiator) {
    if (peer->next) {
      drop(peer->previous);
      drop(peer->current);
      peer->previous = std::move(peer->next);
    } else {
      drop(peer->previous);
      peer->previous = std::move(peer->current);
    }
    peer->next.reset();
    peer->current = std::move(kp);
  } else {
    drop(peer->next);
    drop(peer->previous);
    peer->next = std::move(kp);
  }
}

bool Device::underLoadLocked(TimePoint t) {
  if (forcedUnderLoad_) return true;
  if (t - loadWindowStart_ >= seconds(1)) {
    loadWindowStart_ = t;
    loadCount_ = 0;
  }
  if (++loadCount_ > kUnderLoadHandshakesPerSecond) underLoadUntil_ = t + kUnderLoadAfterTime;
  return t < underLoadUntil_;
}

// --- reading the configuration ---

base::Result<std::string> Device::ipcGet() {
  std::lock_guard lock(mu_);
  if (closed_) return uapiError("device closed", EIO);
  std::string out;
  auto line = [&out](std::string_view k, const std::string& v) {
    out.append(k).append("=").append(v).append("\n");
  };
  if (identity_.valid) line("private_key", hexKey(identity_.priv));
  std::uint16_t port = up_ ? boundPort_ : listenPort_;
  if (port) line("listen_port", std::to_string(port));
  if (fwmark_) line("fwmark", std::to_string(fwmark_));
  for (const PeerPtr& p : peers_) {
    line("public_key", hexKey(p->config.publicKey));
    line("preshared_key", hexKey(p->config.presharedKey));
    line("protocol_version", "1");
    if (p->config.endpoint) line("endpoint", p->config.endpoint->text());
    std::int64_t ns = 0;
    if (p->lastHandshake) {
      ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(p->lastHandshake->time_since_epoch())
              .count();
    }
    line("last_handshake_time_sec", std::to_string(ns / 1000000000));
    line("last_handshake_time_nsec", std::to_string(ns % 1000000000));
    line("tx_bytes", std::to_string(p->txBytes));
    line("rx_bytes", std::to_string(p->rxBytes));
    line("persistent_keepalive_interval", std::to_string(p->config.persistentKeepalive));
    for (const Prefix& a : p->config.allowedIps) line("allowed_ip", a.text());
  }
  return out;
}

std::string Device::uapi(std::string_view request) {
  auto nl = request.find('\n');
  std::string_view op = request.substr(0, nl);
  std::string_view body =
      nl == std::string_view::npos ? std::string_view() : request.substr(nl + 1);
  if (auto end = body.find("\n\n"); end != std::string_view::npos) body = body.substr(0, end + 1);
  auto reply = [](int errnum) { return "errno=" + std::to_string(errnum) + "\n\n"; };
  if (op == "get=1") {
    auto text = ipcGet();
    if (!text) return reply(uapiErrno(text.error()));
    return *text + reply(0);
  }
  if (op == "set=1") {
    auto err = ipcSet(body);
    if (err) log_.errorf("set: " + err.text());
    return reply(uapiErrno(err));
  }
  return {};
}

// --- lifecycle ---

void Device::setRoaming(bool on) {
  std::lock_guard lock(mu_);
  roaming_ = on;
}

void Device::setUnderLoad(bool forced) {
  std::lock_guard lock(mu_);
  forcedUnderLoad_ = forced;
}

base::Error Device::openBindLocked(std::uint16_t port) {
  auto opened = bind_->open(port);
  if (!opened) return opened.error();
  boundPort_ = opened->port;
  if (fwmark_) {
    if (auto err = bind_->setMark(fwmark_)) log_.errorf("fwmark: " + err.text());
  }
  for (ReceiveFn& fn : opened->receivers) startReceiveLanes(std::move(fn));
  return {};
}

void Device::closeBindLocked() {
  if (auto err = bind_->close()) log_.errorf("closing the binding: " + err.text());
  boundPort_ = 0;
}

base::Error Device::up() {
  std::vector<PeerPtr> keepalives;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("device closed");
    if (up_) return {};
    if (auto err = openBindLocked(listenPort_)) return err;
    up_ = true;
    for (const PeerPtr& p : peers_) {
      if (p->config.persistentKeepalive) keepalives.push_back(p);
    }
  }
  for (auto& p : keepalives) asio::co_spawn(executor_, sendKeepalive(p), asio::detached);
  return {};
}

base::Error Device::down() {
  std::lock_guard lock(mu_);
  if (closed_) return base::Error("device closed");
  if (!up_) return {};
  up_ = false;
  closeBindLocked();
  for (const PeerPtr& p : peers_) {
    clearSessionsLocked(*p);
    p->timers.stop();
    p->staged.clear();
  }
  return {};
}

void Device::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    if (up_) closeBindLocked();
    up_ = false;
    for (const PeerPtr& p : peers_) {
      clearSessionsLocked(*p);
      p->timers.stop();
      p->staged.clear();
    }
  }
  tun_->close();
  asio::post(ticker_.get_executor(), [self = shared_from_this()] { self->ticker_.cancel(); });
  done_.raise();
}

bool Device::isClosed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Error Device::sendHandshake(const Key& peerPublicKey) {
  PeerPtr peer;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Error("device closed");
    auto it = byKey_.find(peerPublicKey);
    if (it == byKey_.end()) return base::Error("no peer " + hexKey(peerPublicKey));
    peer = it->second;
  }
  asio::co_spawn(executor_, sendInitiation(std::move(peer), false), asio::detached);
  return {};
}

asio::awaitable<void> Device::runTimers([[maybe_unused]] std::shared_ptr<Device> self) {
  struct Due {
    PeerPtr peer;
    TimerActions actions;
  };
  std::vector<Due> due;
  for (;;) {
    ticker_.expires_after(kTimerTick);
    co_await ticker_.async_wait(asio::as_tuple(asio::use_awaitable));
    due.clear();
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return;
      if (!up_) continue;
      TimePoint t = now();
      for (const PeerPtr& p : peers_) {
        TimerActions a = p->timers.due(t);
        if (a.zeroKeys) clearSessionsLocked(*p);
        if (a.giveUp) p->staged.clear();
        if (a.sendInitiation || a.sendKeepalive) due.push_back({p, a});
      }
    }
    for (Due& d : due) {
      if (d.actions.sendInitiation) {
        auto op = sendInitiation(d.peer, d.actions.isRetry);
        co_await std::move(op);
      }
      if (d.actions.sendKeepalive) {
        auto op = sendKeepalive(d.peer);
        co_await std::move(op);
      }
    }
  }
}

}  // namespace wg
