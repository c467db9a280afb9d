// Path discovery inside the bind: the peer table follows each configuration;
// a discovery pass (on every Open and every relay connection) forgets the
// direct proofs, lists this node's candidates (with the STUN address) and
// sends them to every peer through the relay; the ticker probes every second;
// incoming path messages update candidates and proofs and are answered.
//
// No candidate list leaves before the first pass on a socket has listed the
// own candidates (not with a new peer, not as a reply): an unfinished list
// would take the peer's once-a-second answer, and the finished one, which the
// pass sends to every peer, would then wait a second or two for its probes.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/crypto.h"
#include "engine/path_bind.h"
#include "engine/stun.h"
#include "system/interface.h"

namespace engine {

using namespace asio::experimental::awaitable_operators;

void PathBind::setKeys(const std::optional<Key>& privateKey, const std::vector<Key>& peerKeys) {
  std::vector<Out> outs;
  bool startRelay;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || stopped_) return;
    if (privateKey) public_ = wg::publicKey(*privateKey);
    bool relayUp = relay_->connected();
    std::map<Key, PeerPtr> table;
    for (const Key& k : peerKeys) {
      if (auto it = peers_.find(k); it != peers_.end()) {
        table[k] = it->second;
        continue;
      }
      if (table.count(k) || !privateKey) continue;
      auto pair = pairKey(*privateKey, k);
      if (!pair) continue;
      auto p = std::make_shared<Peer>();
      p->key = k;
      p->pair = *pair;
      p->renew = !configured_;
      table[k] = p;
      if (relayUp && self_) {
        outs.push_back({k, std::nullopt, encode({kTypeCandidates, public_, *self_, {}}, p->pair)});
      }
    }
    std::erase_if(byAddr_, [&](const auto& e) { return !table.count(e.second.key); });
    peers_ = std::move(table);
    configured_ = true;
    startRelay = queueRelayLocked(outs);
  }
  deliver(std::move(outs), startRelay, false);
}

std::vector<PathBind::Out> PathBind::probesLocked(Peer& p, Mono now) {
  std::vector<Out> outs;
  for (const Ping& pg : p.due(now, ticketLiveLocked(), newTxid)) {
    outs.push_back({p.key, pg.to, encode({kTypePing, public_, {}, pg.txid}, p.pair)});
  }
  return outs;
}

// Stores the new text as it reports the change, so one change yields true once, whichever caller
// notices it first.
bool PathBind::refreshShownLocked(Peer& p, Mono now) {
  std::string text = p.path(now, ticketLiveLocked());
  if (text == p.shown) return false;
  p.shown = std::move(text);
  return true;
}

asio::awaitable<void> PathBind::discover() {
  auto self = shared_from_this();
  std::vector<Out> outs;
  bool changed = false, startRelay;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || stopped_ || !udp_) co_return;
    boost::system::error_code ec;
    port = udp_->localEndpoint(ec).port();
    Mono now = clocks_.monotonic();
    for (auto& [k, p] : peers_) {
      p->reopen(now);
      changed = refreshShownLocked(*p, now) || changed;
      auto probes = probesLocked(*p, now);
      outs.insert(outs.end(), std::make_move_iterator(probes.begin()),
                  std::make_move_iterator(probes.end()));
    }
    startRelay = queueRelayLocked(outs);
  }
  deliver(std::move(outs), startRelay, changed);

  Seen seen{local_(network_, port), router_ ? router_() : std::nullopt, std::nullopt};
  std::vector<Addr> cands = seen.local;
  if (auto server = relay_->stunAddr()) {
    auto asking = stun(base::Context::background(), *server);
    seen.outside = co_await std::move(asking);
  }
  if (const auto& mine = seen.outside) {
    // Seen from outside at an address of its own, a node is behind no NAT
    // (a loopback one: the STUN server runs on this host), and there is
    // nothing for a router to map.
    const bool behindNat = !mine->address().is_loopback() &&
                           std::none_of(cands.begin(), cands.end(), [&](const Addr& c) {
                             return c.address() == mine->address();
                           });
    if (behindNat && mapper_ && seen.router) {
      // Nothing waits for it: a mapping that comes later is sent by itself.
      bool afresh;
      {
        std::lock_guard lock(mu_);
        afresh = std::exchange(remap_, false);
      }
      mapper_->map(*seen.router, port, afresh);
    }
    cands.push_back(*mine);
  }
  const auto mapped = mapper_ ? mapper_->mapped() : std::nullopt;
  outs.clear();
  {
    std::lock_guard lock(mu_);
    seen_ = std::move(seen);
    found_ = cands;
    if (mapped) cands.push_back(*mapped);
    self_ = cands;
    for (auto& [k, p] : peers_) {
      outs.push_back({k, std::nullopt, encode({kTypeCandidates, public_, cands, {}}, p->pair)});
    }
    startRelay = queueRelayLocked(outs);
  }
  deliver({}, startRelay, false);
}

void PathBind::mappingChanged(std::optional<Addr> mapped) {
  std::vector<Out> outs;
  bool startRelay;
  {
    std::lock_guard lock(mu_);
    // Before the first pass has listed the rest, the pass takes it in.
    if (stopped_ || !self_) return;
    std::vector<Addr> cands = found_;
    if (mapped) cands.push_back(*mapped);
    if (cands == *self_) return;
    self_ = cands;
    for (auto& [k, p] : peers_) {
      outs.push_back({k, std::nullopt, encode({kTypeCandidates, public_, cands, {}}, p->pair)});
    }
    startRelay = queueRelayLocked(outs);
  }
  deliver(std::move(outs), startRelay, false);
}

asio::awaitable<void> PathBind::run(base::Event done) {
  if (!enabled_) co_return;
  auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    tickMono_ = clocks_.monotonic();
    tickWall_ = clocks_.wall();
  }
  asio::steady_timer timer(ex_);
  for (;;) {
    timer.expires_after(kTickEvery);
    const auto slept = std::chrono::steady_clock::now();
    auto wake = timer.async_wait(base::use_nothrow) || done.wait();
    auto woke = co_await std::move(wake);
    if (woke.index() == 1 || done.raised()) co_return;
    // A ticker that did not run for long: the host slept (where the
    // monotonic clock counts sleep) or the process stood still.
    if (std::chrono::steady_clock::now() - slept >= kTickEvery + kSleepJump) {
      sys::note("network: the ticker did not run for " +
                std::to_string(
                    std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - slept)
                        .count()) +
                " s: back from sleep");
      startReview(Cause::Wake);
    }
    tick(clocks_.monotonic());
  }
}

void PathBind::tick(Mono now) {
  std::vector<Out> outs;
  bool changed = false, live, startRelay;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    noteTickLocked(now);
    for (auto& [k, p] : peers_) {
      changed = refreshShownLocked(*p, now) || changed;
      auto probes = probesLocked(*p, now);
      outs.insert(outs.end(), std::make_move_iterator(probes.begin()),
                  std::make_move_iterator(probes.end()));
    }
    live = ticketLiveLocked();
    startRelay = queueRelayLocked(outs);
  }
  relay_->tick(now, live);
  deliver(std::move(outs), startRelay, changed);
}

void PathBind::handle(ByteView datagram, const std::optional<Addr>& source) {
  std::vector<Out> outs;
  bool changed, startRelay;
  {
    std::lock_guard lock(mu_);
    Mono now = clocks_.monotonic();
    if (!enabled_ || stopped_ || !ticketLiveLocked()) return;
    auto m = decode(datagram, [this](const Key& k) -> const Key* {
      auto it = peers_.find(k);
      return it == peers_.end() ? nullptr : &it->second->pair;
    });
    if (!m) return;
    PeerPtr p = peers_.at(m->sender);
    if (source) {
      hearLocked(*source, m->sender, now);
      heardLocked(m->sender, *source, now);
    }
    std::optional<Out> reply;
    switch (m->type) {
      case kTypeCandidates:
      case kTypeCandidatesReply:
        if (p->takeCandidates(std::move(m->cands), now) && m->type == kTypeCandidates && self_) {
          reply = Out{p->key, source, encode({kTypeCandidatesReply, public_, *self_, {}}, p->pair)};
        }
        break;
      case kTypePing:
        if (source) {
          p->learn(*source, now, true);
          armLocked(p);
        }
        reply = Out{p->key, source, encode({kTypePong, public_, {}, m->txid}, p->pair)};
        break;
      case kTypePong:
        p->pong(source, now, m->txid);
        break;
    }
    outs = probesLocked(*p, now);
    if (reply) outs.push_back(std::move(*reply));
    changed = refreshShownLocked(*p, now);
    startRelay = queueRelayLocked(outs);
  }
  deliver(std::move(outs), startRelay, changed);
}

std::map<Key, std::string> PathBind::peerPaths() {
  std::lock_guard lock(mu_);
  std::map<Key, std::string> paths;
  Mono now = clocks_.monotonic();
  for (const auto& [k, p] : peers_) paths[k] = p->path(now, ticketLiveLocked());
  return paths;
}

// STUN -------------------------------------------------------------------------

void PathBind::answerSTUN(ByteView datagram, const Addr& source) {
  if (!isSTUN(datagram)) return;
  StunTxid txid;
  std::copy_n(datagram.begin() + kStunHeader - kStunTxidSize, txid.size(), txid.begin());
  const std::optional<Addr> mapped = parseSTUN(datagram, txid);
  if (!mapped) return;
  std::optional<base::Event> answered;
  {
    std::lock_guard lock(mu_);
    for (const auto& w : stunWaits_) {
      if (w->answer || w->server != source ||
          std::find(w->sent.begin(), w->sent.end(), txid) == w->sent.end()) {
        continue;
      }
      w->answer = mapped;
      answered = w->answered;
      break;
    }
  }
  if (answered) answered->raise();
}

asio::awaitable<std::optional<Addr>> PathBind::stun(base::Context ctx, Addr server) {
  auto self = shared_from_this();
  auto wait = std::make_shared<StunWait>();
  wait->server = server;
  std::shared_ptr<UdpSocket> socket;
  base::Event done;
  {
    std::lock_guard lock(mu_);
    socket = udp_;
    done = done_;
    if (socket) stunWaits_.push_back(wait);
  }
  if (!socket) co_return std::nullopt;
  // Unlisted on every way out, so that no answer is taken for it afterwards.
  struct Unlist {
    PathBind& bind;
    std::shared_ptr<StunWait> wait;
    ~Unlist() {
      std::lock_guard lock(bind.mu_);
      std::erase(bind.stunWaits_, wait);
    }
  } unlist{*this, wait};
  auto answer = [&] {
    std::lock_guard lock(mu_);
    return wait->answer;
  };

  asio::steady_timer timer(ex_);
  for (int attempt = 0; attempt < kStunAttempts; ++attempt) {
    StunTxid txid;
    randomFill(txid);
    {
      // Listed before it leaves: the answer may come at once. An answer to
      // an earlier request of this exchange still counts.
      std::lock_guard lock(mu_);
      wait->sent.push_back(txid);
    }
    const boost::system::error_code ec = socket->sendTo(asio::buffer(stunRequest(txid)), server);
    if (ec) co_return std::nullopt;
    timer.expires_after(kStunWait);
    auto first = timer.async_wait(base::use_nothrow) || ctx.done().wait() || done.wait() ||
                 wait->answered.wait();
    auto got = co_await std::move(first);
    if (auto mine = answer()) co_return mine;
    if (got.index() != 0) co_return std::nullopt;  // the context ended or the bind closed
  }
  co_return std::nullopt;
}

}  // namespace engine
