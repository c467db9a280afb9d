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
  recheck = recheck || list != cands;
  cands = std::move(list);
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

void Peer::pong(const std::optional<Addr>& source, Mono now, const Txid& txid) {
  auto it = pings.find(txid);
  if (it == pings.end() || now - it->second.sent > kPingExpiry) return;
  if (source && it->second.to != source) return;
  pings.erase(it);
  if (!source) {
    relayAt = now;
    viaRelay.advance(now, true);
    return;
  }
  direct = *source;
  directAt = now;
  recheck = false;
  viaUDP.advance(now, true);
  heardDirect(now);
}

}  // namespace engine
