// Receive path (UDP):  read (at once while datagrams wait, else once the
//   socket is readable; a coalesced read is taken apart datagram by datagram,
//   and one call fills as many of the device's slots as there are datagrams
//   waiting) -> IPv4-mapped source made plain -> STUN? to the
//   STUN exchange; "ORNA"? to handle; "RLY2"/"RLYC"? to the relay link;
//   otherwise WireGuard, attributed to a peer by source address (peerAt) or
//   dropped, then copied once into the device's buffer, with the sender's
//   endpoint object, made once per key and reused.
// Receive path (relay): queue entry (sender key + datagram) -> ticket check
//   -> the device's buffer; counted on the relay link's received counter.
// Send path: route (direct while alive, else relay) -> directly, the whole
//   batch in one segmented send where the system can (runs of one size);
//   through the relay, one frame per datagram.
// Path messages: made under the lock; the direct ones written at once, those
//   for the relay queued there and sent by one task in that order.
#include "engine/path_bind.h"

#include <atomic>
#include <boost/asio/ip/address.hpp>

#include "base/base64.h"
#include "base/quote.h"
#include "engine/stun.h"
#include "wg/constants.h"

namespace engine {

namespace ip = boost::asio::ip;
using ip::udp;

std::string RelayEndpoint::text() const { return base::encodeBase64URL(key_); }

std::vector<std::uint8_t> RelayEndpoint::bytes() const { return {key_.begin(), key_.end()}; }

std::shared_ptr<PathBind> PathBind::create(asio::any_io_executor ex,
                                           std::shared_ptr<RelayLink> relay,
                                           std::optional<Paths> paths, Network network,
                                           base::Clocks clocks, LocalFn localFn) {
  std::shared_ptr<PathBind> b(new PathBind(std::move(ex), std::move(relay), std::move(paths),
                                           network, std::move(clocks), std::move(localFn)));
  std::weak_ptr<PathBind> weak = b;
  if (b->enabled_ && b->router_) {
    b->mapper_ = PortMapper::create(b->ex_, [weak](std::optional<Addr> mapped) {
      if (auto self = weak.lock()) self->mappingChanged(mapped);
    });
  }
  b->relay_->setOnFrame([weak](ByteView payload, const Key& sender) {
    if (auto self = weak.lock()) self->fromRelay(payload, sender);
  });
  b->relay_->setOnConnected([weak] {
    if (auto self = weak.lock()) asio::co_spawn(self->ex_, self->discover(), asio::detached);
  });
  return b;
}

PathBind::PathBind(asio::any_io_executor ex, std::shared_ptr<RelayLink> relay,
                   std::optional<Paths> paths, Network network, base::Clocks clocks,
                   LocalFn localFn)
    : ex_(std::move(ex)),
      relay_(std::move(relay)),
      enabled_(paths.has_value()),
      network_(network),
      clocks_(std::move(clocks)),
      local_(std::move(localFn)),
      router_(paths ? paths->router : nullptr) {
  if (paths) onPath_ = std::move(paths->onPath);
}

base::Result<wg::EndpointPtr> PathBind::parseEndpoint(std::string_view text) {
  auto bytes = base::decodeBase64URL(text);
  if (!bytes) bytes = base::decodeBase64(text);
  if (!bytes) return base::Error("brisel: endpoint " + base::quote(text) + ": not a base64url key");
  if (bytes->size() != kKeySize) {
    return base::Error("brisel: endpoint " + base::quote(text) + ": not 32 bytes");
  }
  Key key;
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return wg::EndpointPtr(std::make_shared<RelayEndpoint>(key));
}

// Lifecycle ------------------------------------------------------------------

base::Result<wg::Bind::Opened> PathBind::open(std::uint16_t) {
  auto reader = std::make_shared<UdpReader>();
  UdpSocket::Abilities abilities;
  std::function<void(const std::string&)> trace;
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<BoundedQueue> queue;
  base::Event done;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return base::closedError();
    if (open_) return base::Error("bind is already open");
    udp::socket raw(ex_);
    boost::system::error_code ec;
    raw.open(udp::v4(), ec);
    if (!ec) raw.bind(udp::endpoint(ip::address_v4::any(), 0), ec);
    if (ec) return base::Error::wrap("brisel: path socket: ", base::Error::fromCode(ec));
    auto shared = UdpSocket::create(std::move(raw));
    if (!shared) return base::Error::wrap("brisel: path socket: ", shared.error());
    socket = udp_ = *shared;
    // Coalesced reads: the UDP receive function takes them apart.
    abilities = socket->tune(kPathSocketBuffer);
    trace = trace_;
    queue = queue_ = std::make_shared<BoundedQueue>(kRelayQueueCapacity);
    done = done_ = base::Event();
    self_.reset();  // the candidates carried the old socket's port
    open_ = true;
  }
  relay_->setUDP(socket);
  static std::atomic<bool> traced{false};
  if (!traced.exchange(true)) trace("path socket: " + abilities.text());
  auto self = shared_from_this();
  asio::co_spawn(ex_, run(done), asio::detached);
  asio::co_spawn(ex_, discover(), asio::detached);

  Opened opened;
  opened.port = kReportedPort;
  opened.receivers.push_back(
      [self, queue](std::span<wg::ReceiveSlot> slots) { return self->receiveRelay(queue, slots); });
  opened.receivers.push_back([self, socket, reader](std::span<wg::ReceiveSlot> slots) {
    return self->receiveUDP(socket, reader, slots);
  });
  return opened;
}

base::Error PathBind::close() {
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<BoundedQueue> queue;
  base::Event done;
  {
    std::lock_guard lock(mu_);
    if (open_) {
      queue = std::exchange(queue_, nullptr);
      done = done_;
      open_ = false;
    }
    socket = std::exchange(udp_, nullptr);
  }
  if (queue) queue->items.close();
  if (queue) done.raise();
  relay_->setUDP(nullptr);
  if (socket) socket->close();
  return {};
}

void PathBind::stop() {
  std::shared_ptr<UdpSocket> socket;
  std::shared_ptr<BoundedQueue> queue;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    socket = std::exchange(udp_, nullptr);
    queue = queue_;
  }
  // The relay receive function waits on the queue; closing it ends that loop.
  if (queue) queue->items.close();
  if (socket) socket->close();
  relay_->stop();
  if (mapper_) mapper_->stop();  // deletes the mapping
}

bool PathBind::isStopped() {
  std::lock_guard lock(mu_);
  return stopped_;
}

void PathBind::setDeadline(Wall deadline) {
  std::lock_guard lock(mu_);
  deadline_ = deadline;
}

void PathBind::setTrace(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mu_);
  trace_ = fn ? std::move(fn) : [](const std::string&) {};
}

void PathBind::setInitiate(std::function<void(const Key&)> fn) {
  std::lock_guard lock(mu_);
  initiate_ = fn ? std::move(fn) : [](const Key&) {};
}

asio::awaitable<base::Error> PathBind::connect(base::Context ctx, std::string url,
                                               std::string stunText, std::string hello) {
  auto resolve = resolveStun(ctx, stunText);
  auto stunAddr = co_await std::move(resolve);
  auto connect = relay_->connect(ctx, std::move(url), stunAddr, std::move(hello));
  co_return co_await std::move(connect);
}

// Receiving ------------------------------------------------------------------

asio::awaitable<base::Result<std::size_t>> PathBind::receiveUDP(std::shared_ptr<UdpSocket> socket,
                                                                std::shared_ptr<UdpReader> reader,
                                                                std::span<wg::ReceiveSlot> slots) {
  std::vector<std::uint8_t>& buffer = reader->buffer;
  std::size_t filled = 0;
  for (;;) {
    if (reader->at < reader->end) {
      // The next datagram of the last read; one too long for its slot waits
      // for the next call's first.
      std::size_t n = std::min(reader->segment, reader->end - reader->at);
      if (filled > 0 && slots[filled].buffer.size() < n) co_return filled;
      ByteView d(buffer.data() + reader->at, n);
      reader->at += n;
      if (auto got = classify(d, reader->from, slots.subspan(filled))) filled += *got;
      if (filled > 0 && filled == slots.size()) co_return filled;
      continue;
    }
    udp::endpoint from;
    boost::system::error_code ec = asio::error::would_block;
    std::size_t n = 0, segment = 0;
    if (filled > 0) {
      // The batch takes only what is waiting already.
      if (UdpSocket::kReadsWithoutWait)
        n = socket->tryReceiveFrom(asio::buffer(buffer), from, ec, &segment);
      if (ec) co_return filled;
    } else if (!UdpSocket::kReadsWithoutWait) {
      auto receive =
          socket->asyncReceiveMsg(asio::buffer(buffer), from, segment, base::use_nothrow);
      std::tie(ec, n) = co_await std::move(receive);
    } else if (++reader->burst >= kReadBurst) {
      // After kReadBurst reads in a row, once through the executor, so that
      // this loop leaves its thread to the other tasks now and then.
      reader->burst = 0;
      auto pass = asio::post(ex_, base::use_nothrow);
      co_await std::move(pass);
      continue;
    } else {
      // Under load a datagram is usually waiting: take it without a wait.
      n = socket->tryReceiveFrom(asio::buffer(buffer), from, ec, &segment);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        reader->burst = 0;
        auto wait = socket->asyncWaitReadable(base::use_nothrow);
        std::tie(ec) = co_await std::move(wait);
        if (!ec) continue;
      }
    }
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        !socket->isOpen()) {
      co_return base::closedError();
    }
    if (ec) {
      asio::steady_timer pause(ex_, kReadRetry);
      co_await pause.async_wait(base::use_nothrow);
      continue;
    }
    if (n == 0) continue;  // an empty datagram carries nothing
    reader->from = plainIPv4(from).value_or(from);
    // A plain read is a coalesced one of a single datagram.
    reader->segment = segment > 0 ? segment : n;
    reader->at = 0;
    reader->end = n;
  }
}

std::optional<std::size_t> PathBind::classify(ByteView d, const Addr& source,
                                              std::span<wg::ReceiveSlot> slots) {
  const std::size_t n = d.size();
  if (isSTUN(d)) {
    answerSTUN(d, source);
    return std::nullopt;
  }
  if (isPath(d)) {
    handle(d, source);
    return std::nullopt;
  }
  if (isRelayUDP(d)) {
    bool live;
    {
      std::lock_guard lock(mu_);
      live = ticketLiveLocked();
    }
    relay_->onUDP(d, source, clocks_.monotonic(), live);
    return std::nullopt;
  }
  if (slots.empty() || slots[0].buffer.size() < n) return std::nullopt;
  wg::EndpointPtr endpoint;
  {
    std::lock_guard lock(mu_);
    if (auto key = peerAtLocked(source, d)) endpoint = endpointLocked(*key);
  }
  if (!endpoint) return std::nullopt;
  std::copy(d.begin(), d.end(), slots[0].buffer.begin());
  slots[0].size = n;
  slots[0].endpoint = std::move(endpoint);
  return std::size_t{1};
}

asio::awaitable<base::Result<std::size_t>> PathBind::receiveRelay(
    std::shared_ptr<BoundedQueue> queue, std::span<wg::ReceiveSlot> slots) {
  for (;;) {
    auto entry = co_await queue->items.next();
    bool closed, stopped, live;
    wg::EndpointPtr endpoint;
    {
      std::lock_guard lock(mu_);
      if (entry) --queue->count;
      closed = queue->items.closed();
      stopped = stopped_;
      live = ticketLiveLocked();
      if (entry && !stopped && live) {
        Key key;
        std::copy_n(entry->begin(), kKeySize, key.begin());
        arrivedLocked(key, ByteView(*entry).subspan(kKeySize));
        endpoint = endpointLocked(key);
      }
    }
    if (!entry || closed || stopped) co_return base::closedError();
    if (!live) continue;
    if (slots.empty()) co_return std::size_t{0};
    std::size_t n = entry->size() - kKeySize;
    if (slots[0].buffer.size() < n) continue;
    std::copy(entry->begin() + kKeySize, entry->end(), slots[0].buffer.begin());
    slots[0].size = n;
    slots[0].endpoint = std::move(endpoint);
    relay_->received.add(n);
    co_return std::size_t{1};
  }
}

bool PathBind::pushLocked(const std::shared_ptr<BoundedQueue>& q, std::vector<std::uint8_t> item) {
  if (!q || q->count >= q->capacity) return false;
  if (!q->items.push(std::move(item))) return false;
  ++q->count;
  return true;
}

wg::EndpointPtr PathBind::endpointLocked(const Key& key) {
  if (auto it = endpoints_.find(key); it != endpoints_.end()) return it->second;
  if (endpoints_.size() >= kMaxCachedEndpoints) endpoints_.clear();
  wg::EndpointPtr endpoint = std::make_shared<RelayEndpoint>(key);
  endpoints_.emplace(key, endpoint);
  return endpoint;
}

void PathBind::fromRelay(ByteView payload, const Key& sender) {
  if (isPath(payload)) {
    if (payload.size() < kPathHeader ||
        !std::equal(sender.begin(), sender.end(), payload.begin() + 5)) {
      return;
    }
    handle(payload, std::nullopt);
    return;
  }
  std::vector<std::uint8_t> entry(sender.begin(), sender.end());
  entry.insert(entry.end(), payload.begin(), payload.end());
  std::lock_guard lock(mu_);
  if (open_) pushLocked(queue_, std::move(entry));
}

std::optional<Key> PathBind::peerAtLocked(const Addr& source, ByteView datagram) {
  if (!liveLocked()) return std::nullopt;
  Mono now = clocks_.monotonic();
  std::optional<Key> key;
  auto it = byAddr_.find(source);
  if (it != byAddr_.end() && now - it->second.at <= kHeardFor) {
    key = it->second.key;
  } else {
    for (const auto& [k, p] : peers_) {
      if (p->direct == source && p->directAlive(now, true)) {
        key = k;
        break;
      }
    }
  }
  if (key) {
    heardLocked(*key, source, now);
    arrivedLocked(*key, datagram);
  }
  return key;
}

void PathBind::hearLocked(const Addr& source, const Key& key, Mono now) {
  auto it = byAddr_.find(source);
  if (it == byAddr_.end() || it->second.key != key) {
    std::size_t count = 0;
    auto oldest = byAddr_.end();
    for (auto e = byAddr_.begin(); e != byAddr_.end(); ++e) {
      if (e->second.key != key) continue;
      ++count;
      if (oldest == byAddr_.end() || e->second.at < oldest->second.at) oldest = e;
    }
    if (count > kMaxAddrsPerKey - 1) byAddr_.erase(oldest);
  }
  byAddr_[source] = Heard{key, now};
}

// Sending --------------------------------------------------------------------

PathBind::Route PathBind::routeLocked(const Key& key, bool initiating) {
  Route r;
  r.live = liveLocked();
  r.deadline = deadline_;
  auto it = peers_.find(key);
  if (it == peers_.end()) return r;
  if (initiating) it->second->renew = false;
  const Mono now = clocks_.monotonic();
  if (r.live && udp_ && it->second->directAlive(now, true)) {
    r.direct = it->second->direct;
    r.socket = udp_;
    r.check = sentDirectLocked(it->second, now);
  }
  return r;
}

asio::awaitable<base::Error> PathBind::send(
    std::span<const std::span<const std::uint8_t>> datagrams, wg::EndpointPtr to) {
  auto* ep = dynamic_cast<const RelayEndpoint*>(to.get());
  if (!ep) co_return base::Error("endpoint type does not correspond with bind type");
  bool initiating =
      !datagrams.empty() && !datagrams[0].empty() &&
      (datagrams[0][0] == wg::kTypeInitiation || datagrams[0][0] == wg::kTypeTransport);
  Route r;
  {
    std::lock_guard lock(mu_);
    r = routeLocked(ep->key(), initiating);
  }
  if (!r.live) co_return exchangeClosedError();
  deliver(std::move(r.check), false, false);  // a check goes directly
  if (r.direct) {
    const boost::system::error_code ec = r.socket->sendBatch(datagrams, *r.direct);
    if (ec)
      co_return base::Error::wrap("brisel: send over the direct path: ", base::Error::fromCode(ec));
    co_return base::Error();
  }
  for (auto d : datagrams) {
    auto send = relay_->send(d, r.deadline, ep->key());
    const base::Error err = co_await std::move(send);
    if (err) co_return err;
    relay_->sent.add(d.size());
  }
  co_return base::Error();
}

bool PathBind::queueRelayLocked(std::vector<Out>& outs) {
  auto relayed = std::stable_partition(outs.begin(), outs.end(),
                                       [](const Out& o) { return o.to.has_value(); });
  for (auto it = relayed; it != outs.end() && relayOut_.size() < kMaxWaitingPathMessages; ++it) {
    relayOut_.push_back(std::move(*it));
  }
  outs.erase(relayed, outs.end());
  if (relaySending_ || relayOut_.empty()) return false;
  relaySending_ = true;
  return true;
}

asio::awaitable<void> PathBind::sendRelayed() {
  auto self = shared_from_this();
  for (;;) {
    Out o;
    Wall deadline;
    {
      std::lock_guard lock(mu_);
      if (relayOut_.empty() || !liveLocked()) {
        relayOut_.clear();
        relaySending_ = false;
        co_return;
      }
      o = std::move(relayOut_.front());
      relayOut_.pop_front();
      deadline = deadline_;
    }
    // A path message lost here is sent again by the next probe or reply.
    auto send = relay_->send(o.payload, deadline, o.key);
    (void)co_await std::move(send);
  }
}

void PathBind::sendDirect(const std::vector<Out>& direct) {
  std::shared_ptr<UdpSocket> socket;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked()) return;
    socket = udp_;
  }
  if (!socket) return;
  for (const Out& o : direct) (void)socket->sendTo(asio::buffer(o.payload), *o.to);
}

void PathBind::deliver(std::vector<Out> direct, bool startRelay, bool pathChanged) {
  if (direct.empty() && !startRelay && !pathChanged) return;
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), direct = std::move(direct), startRelay,
       pathChanged]() -> asio::awaitable<void> {
        self->sendDirect(direct);
        if (pathChanged) self->notifyPath();
        if (!startRelay) co_return;
        auto sending = self->sendRelayed();
        co_await std::move(sending);
      },
      asio::detached);
}

void PathBind::notifyPath() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    fn = onPath_;
  }
  if (fn) fn();
}

// Renewing stale sessions ----------------------------------------------------

void PathBind::arrivedLocked(const Key& key, ByteView datagram) {
  if (datagram.empty() || datagram[0] != wg::kTypeTransport) return;
  auto it = peers_.find(key);
  if (it != peers_.end()) armLocked(it->second);
}

void PathBind::armLocked(const PeerPtr& p) {
  if (!p->renew || p->armed) return;
  p->armed = true;
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), p]() -> asio::awaitable<void> {
        auto sleeping = self->clocks_.sleep(kRenewDelay);
        co_await std::move(sleeping);
        std::function<void(const Key&)> initiate;
        {
          std::lock_guard lock(self->mu_);
          p->armed = false;
          auto it = self->peers_.find(p->key);
          if (it != self->peers_.end() && it->second == p && p->renew && self->liveLocked()) {
            initiate = self->initiate_;
          }
        }
        if (initiate) initiate(p->key);
      },
      asio::detached);
}

}  // namespace engine
