// Network changes inside the bind. Three things make it look again at the
// network (a review):
//
//   the platform's watch  the host's addresses or routes changed (rtnetlink,
//                         IP Helper); the review waits kSettle for the rest
//                         of a burst of such news
//   a return from sleep   the wall clock jumped against the monotonic clock
//                         (which stands still in sleep on Linux), or the
//                         ticker did not run for kSleepJump (where the
//                         monotonic clock counts sleep, as on Windows)
//   a silent direct path  sent to for kSilence with nothing back, and its
//                         check ping unanswered within kCheckWait: the path
//                         goes back to the relay at once, and the review also
//                         asks STUN whether the node's public address moved
//                         (at most once every kSilenceReviews)
//
// A review compares the own addresses, the default route's router and, for
// a silent path, STUN's answer with what the latest pass saw. When anything
// changed (or after sleep), the relay link is redialled if its connection
// may be dead (an address gone, another router, another public address, a
// sleep), and a discovery pass lists the candidates again, asks STUN and the
// router for a port mapping afresh, sends the candidates to every peer and
// probes every peer (after a redial, the new connection's pass does).
// Addresses that only came, with nothing gone, keep the relay connection.
#include <algorithm>

#include "engine/path_bind.h"
#include "system/interface.h"

namespace engine {

namespace {

std::string text(const Addr& a) { return a.address().to_string() + ":" + std::to_string(a.port()); }

std::string addresses(const std::vector<Addr>& list) {
  std::string out;
  for (const Addr& a : list) out += (out.empty() ? "" : " ") + a.address().to_string();
  return out.empty() ? "none" : out;
}

bool hasAddress(const std::vector<Addr>& list, const Addr& a) {
  return std::any_of(list.begin(), list.end(),
                     [&](const Addr& b) { return b.address() == a.address(); });
}

}  // namespace

std::vector<PathBind::Out> PathBind::sentDirectLocked(const PeerPtr& p, Mono now) {
  p->sentDirect(now);
  std::vector<Out> outs;
  auto check = p->check(now, ticketLiveLocked(), newTxid);
  if (!check) return outs;
  outs.push_back({p->key, check->to, encode({kTypePing, public_, {}, check->txid}, p->pair)});
  asio::co_spawn(
      ex_,
      [self = shared_from_this(), p]() -> asio::awaitable<void> {
        asio::steady_timer timer(self->ex_, kCheckWait);
        co_await timer.async_wait(base::use_nothrow);
        std::vector<Out> probes;
        bool changed, startRelay;
        std::string silent;
        {
          std::lock_guard lock(self->mu_);
          const Mono now = self->clocks_.monotonic();
          auto it = self->peers_.find(p->key);
          if (self->stopped_ || it == self->peers_.end() || it->second != p ||
              !p->checkFailed(now)) {
            co_return;
          }
          silent = text(*p->direct);
          p->reopen(now);
          changed = self->refreshShownLocked(*p, now);
          probes = self->probesLocked(*p, now);
          startRelay = self->queueRelayLocked(probes);
        }
        sys::note("path: no answer from " + silent + " within " +
                  std::to_string(kCheckWait.count()) + " ms: through the relay again");
        self->deliver(std::move(probes), startRelay, changed);
        self->startReview(Cause::Silence);
      },
      asio::detached);
  return outs;
}

void PathBind::heardLocked(const Key& key, const Addr& source, Mono now) {
  auto it = peers_.find(key);
  if (it != peers_.end() && it->second->direct == source) it->second->heardDirect(now);
}

void PathBind::networkChanged() { startReview(Cause::Watch); }

void PathBind::noteTickLocked(Mono now) {
  const Wall wall = clocks_.wall();
  const auto mono = std::chrono::duration_cast<std::chrono::nanoseconds>(now - tickMono_);
  const auto walled = std::chrono::duration_cast<std::chrono::nanoseconds>(wall - tickWall_);
  tickMono_ = now;
  tickWall_ = wall;
  if (walled - mono < kSleepJump) return;
  std::string line = "network: the clocks jumped (" +
                     std::to_string(std::chrono::duration_cast<seconds>(walled).count()) +
                     " s on the wall clock, " +
                     std::to_string(std::chrono::duration_cast<seconds>(mono).count()) +
                     " s on the monotonic one): back from sleep";
  // Outside the lock: the line, then the review, which takes the lock.
  asio::post(ex_, [self = shared_from_this(), line = std::move(line)] {
    sys::note(line);
    self->startReview(Cause::Wake);
  });
}

void PathBind::startReview(Cause cause) {
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || stopped_) return;
    const Mono now = clocks_.monotonic();
    if (cause == Cause::Silence) {
      if (silenceReviewAt_ != Mono{} && now - silenceReviewAt_ < kSilenceReviews) return;
      silenceReviewAt_ = now;
    } else if (cause == Cause::Watch) {
      if (reviewing_) return;  // the review due takes this news in too
      reviewing_ = true;
    }
  }
  asio::co_spawn(ex_, review(cause), asio::detached);
}

asio::awaitable<void> PathBind::review(Cause cause) {
  auto self = shared_from_this();
  if (cause == Cause::Watch) {
    asio::steady_timer settle(ex_, kSettle);
    co_await settle.async_wait(base::use_nothrow);
  }
  std::uint16_t port = 0;
  Seen before;
  {
    std::lock_guard lock(mu_);
    if (cause == Cause::Watch) reviewing_ = false;
    // Before the first pass has listed the own candidates, that pass sees
    // the network as it is.
    if (stopped_ || !udp_ || !self_) co_return;
    boost::system::error_code ec;
    port = udp_->localEndpoint(ec).port();
    before = seen_;
  }
  Seen now{local_(network_, port), router_ ? router_() : std::nullopt, before.outside};
  if (cause == Cause::Silence) {
    if (auto server = relay_->stunAddr()) {
      auto asking = stun(base::Context::background(), *server);
      now.outside = co_await std::move(asking);
    }
  }
  const bool gone = std::any_of(before.local.begin(), before.local.end(),
                                [&](const Addr& a) { return !hasAddress(now.local, a); });
  const bool came = std::any_of(now.local.begin(), now.local.end(),
                                [&](const Addr& a) { return !hasAddress(before.local, a); });
  const bool routed = now.router != before.router;
  const bool moved = now.outside && before.outside && *now.outside != *before.outside;
  if (!gone && !came && !routed && !moved && cause != Cause::Wake) co_return;
  const bool redial = gone || routed || moved || cause == Cause::Wake;

  std::string what;
  if (gone || came) what += "addresses " + addresses(before.local) + " -> " + addresses(now.local);
  if (routed) {
    what += std::string(what.empty() ? "" : ", ") + "router " +
            (before.router ? before.router->address().to_string() : "none") + " -> " +
            (now.router ? now.router->address().to_string() : "none");
  }
  if (moved) {
    what += std::string(what.empty() ? "" : ", ") + "seen from outside at " + text(*now.outside) +
            " (was " + text(*before.outside) + ")";
  }
  if (what.empty()) what = "after sleep";
  sys::note("network: " + what + (redial ? ": redialling the relay" : "") +
            ", probing every peer again");
  {
    std::lock_guard lock(mu_);
    seen_ = now;
    remap_ = true;
  }
  if (redial) {
    // The new connection's discovery pass follows; without one, a pass here.
    auto dialing = relay_->redial();
    const base::Error failed = co_await std::move(dialing);
    if (!failed) co_return;
    sys::note("network: redialling the relay: " + failed.text());
  }
  auto passing = discover();
  co_await std::move(passing);
}

}  // namespace engine
