#include "engine/discovery.h"

#include <algorithm>

#include "engine/crypto.h"

namespace engine {

Txid newTxid() {
  Txid t;
  randomFill(t);
  return t;
}

void Sched::advance(Mono now, bool success) {
  if (success) {
    next = now + kBackoffSuccess;
    attempts = 0;
    return;
  }
  auto delay = std::chrono::duration_cast<std::chrono::seconds>(kBackoffFirst);
  for (int i = 0; i < attempts && delay < kBackoffMax; ++i) delay *= 2;
  if (delay >= kBackoffMax) {
    next = now + kBackoffMax;
  } else {
    ++attempts;
    next = now + delay;
  }
}

bool Peer::directAlive(Mono now, bool ticketLive) const {
  return ticketLive && direct && directAt != Mono{} && now - directAt <= kAliveFor;
}

bool Peer::relayAlive(Mono now) const { return relayAt != Mono{} && now - relayAt <= kAliveFor; }

std::string Peer::path(Mono now, bool ticketLive) const {
  if (directAlive(now, ticketLive)) return "direct";
  if (relayAlive(now)) return "relay";
  return "";
}

void Peer::reopen(Mono now) {
  directAt = Mono{};
  viaUDP.next = now;
  viaUDP.attempts = 0;
  unansweredSince = checkAt = Mono{};
}

Ping Peer::record(std::optional<Addr> to, Mono now, const TxidSource& txid) {
  if (pings.size() >= kMaxPings) {
    pings.erase(std::min_element(pings.begin(), pings.end(), [](const auto& a, const auto& b) {
      return a.second.sent < b.second.sent;
    }));
  }
  Ping p{txid(), std::move(to), now};
  pings[p.txid] = p;
  return p;
}

std::vector<Ping> Peer::due(Mono now, bool ticketLive, const TxidSource& txid) {
  std::erase_if(pings, [&](const auto& e) { return now - e.second.sent > kPingExpiry; });
  std::vector<Ping> out;
  if (!ticketLive) return out;
  auto add = [&](std::optional<Addr> to) { out.push_back(record(std::move(to), now, txid)); };
  if (viaUDP.isDue(now)) {
    bool alive = directAlive(now, ticketLive);
    if (!alive || recheck) {
      for (const Addr& c : cands) add(c);
      if (direct && std::find(cands.begin(), cands.end(), *direct) == cands.end()) add(*direct);
    } else {
      add(*direct);
    }
    viaUDP.advance(now, alive);
  }
  if (viaRelay.isDue(now)) {
    add(std::nullopt);
    viaRelay.advance(now, relayAlive(now));
  }
  return out;
}

bool Peer::takeCandidates(std::vector<Addr> list, Mono now) {
  // A new list without the address in use: the peer has moved, and the
  // path in use is likely gone; the first candidate to answer takes it.
  if (list != cands && direct && std::find(list.begin(), list.end(), *direct) == list.end()) {
    moved = true;
  }
  recheck = recheck || list != cands;
  cands = std::move(list);
  listed = cands.size();
  std::erase_if(rtts,
                [&](const auto& e) { return e.first != direct && rank(e.first) == cands.size(); });
  viaUDP.attempts = 0;
  if (answeredAt != Mono{} && now - answeredAt < kCandidatesEvery) {
    viaUDP.next = std::min(viaUDP.next, answeredAt + kCandidatesEvery);
    return false;
  }
  answeredAt = now;
  viaUDP.next = now;
  return true;
}

void Peer::learn(const Addr& source, Mono now, bool ticketLive) {
  if (source != direct && cands.size() < kMaxCandidates &&
      std::find(cands.begin(), cands.end(), source) == cands.end()) {
    cands.push_back(source);
  }
  if (!directAlive(now, ticketLive)) {
    viaUDP.next = now;
    viaUDP.attempts = 0;
  }
}

void Peer::sentDirect(Mono now) {
  if (unansweredSince == Mono{}) unansweredSince = now;
}

void Peer::heardDirect(Mono now) {
  heardAt = now;
  unansweredSince = Mono{};
  checkAt = Mono{};
}

std::optional<Ping> Peer::check(Mono now, bool ticketLive, const TxidSource& txid) {
  if (checkAt != Mono{} || unansweredSince == Mono{} || now - unansweredSince < kSilence ||
      !directAlive(now, ticketLive)) {
    return std::nullopt;
  }
  checkAt = now;
  return record(direct, now, txid);
}

bool Peer::checkFailed(Mono now) const { return checkAt != Mono{} && now - checkAt >= kCheckWait; }

std::size_t Peer::rank(const Addr& a) const {
  return static_cast<std::size_t>(std::find(cands.begin(), cands.end(), a) - cands.begin());
}

bool Peer::beats(const Addr& rival, const Sample& theirs, const Sample& ours) const {
  // A source learned from the peer's pings never displaces an address the
  // peer listed: that one is where the peer means to be reached.
  if (rank(rival) >= listed && rank(*direct) < listed) return false;
  if (theirs.rtt * kNearerRatio.den < ours.rtt * kNearerRatio.num) return true;  // clearly nearer
  // About as near, and listed first (a LAN address before the public one).
  return rank(rival) < rank(*direct) &&
         theirs.rtt * kNearerRatio.num <= ours.rtt * kNearerRatio.den;
}

void Peer::take(const Addr& to, Mono now) {
  moved = false;
  direct = to;
  directAt = now;
  recheck = false;
  viaUDP.advance(now, true);
  heardDirect(now);
}

void Peer::pong(const std::optional<Addr>& source, Mono now, const Txid& txid) {
  auto it = pings.find(txid);
  if (it == pings.end() || now - it->second.sent > kPingExpiry) return;
  if (source && it->second.to != source) return;
  const Mono round = it->second.sent;
  const auto rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(now - round);
  pings.erase(it);
  if (!source) {
    relayAt = now;
    viaRelay.advance(now, true);
    return;
  }
  if (rtts.size() >= 2 * kMaxCandidates) {
    std::erase_if(
        rtts, [&](const auto& e) { return e.first != direct && rank(e.first) == cands.size(); });
  }
  rtts[*source] = {round, rtt};
  if (!direct || !directAlive(now, true) || moved) return take(*source, now);

  // Rivals are weighed against the path in use by the pongs of one round,
  // whichever came first.
  const Sample ours = rtts[*direct];
  std::optional<Addr> best;
  if (ours.round == round) {
    for (const auto& [a, theirs] : rtts) {
      if (a == *direct || theirs.round != round || !beats(a, theirs, ours)) continue;
      if (!best || rank(a) < rank(*best)) best = a;
    }
  }
  if (best) {
    take(*best, now);
  } else if (*source == *direct) {
    take(*source, now);
  }
}

}  // namespace engine
