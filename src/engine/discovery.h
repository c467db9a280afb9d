// The pure state of path discovery: the back-off schedule and, per peer, the
// candidates, the pings in flight and the direct and relay proofs. Time comes
// in as an argument; the bind (path_bind.h) holds these under its lock.
//
// A direct path is proven by a pong that came back directly from the address
// that was pinged, and stays alive for 15 s; the relay path by a pong through
// the relay. Every direct pong measures its candidate's round trip, and the
// pings of a round leave together: whenever the path in use and a rival have
// answered one round, the rival takes over if its round trip is below
// kNearerRatio of the path's, or if the peer lists it first (its own
// addresses, a LAN one among them, before what STUN and its router gave it)
// and its round trip is below the path's divided by kNearerRatio. Between
// those bounds the path in use stays, so two paths of about one length do
// not take turns, and a LAN address beats the router's public one. A source
// learned from the peer's pings never displaces an address it listed.
//
// A direct path that carries traffic is watched: sent to for kSilence with
// nothing coming back from it, it is asked with a ping (one at a time), and
// a check not answered within kCheckWait gives the path up at once instead
// of at the end of its 15 s proof.
//
// Path messages carry no freshness, so whatever a replayed one can make a
// peer do is bounded: its candidates are answered at most once a second, and
// its ping table holds at most kMaxPings (the oldest goes).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/path_message.h"

namespace engine {

using Mono = std::chrono::steady_clock::time_point;
using TxidSource = std::function<Txid()>;

// 8 bytes from the secure random source.
Txid newTxid();

// When the next pass is due: every 5 s after a success; after failures 1, 2,
// 4, 8, 16 s, then every 30 s.
struct Sched {
  Mono next{};  // zero: due at once
  int attempts = 0;

  bool isDue(Mono now) const { return next <= now; }
  void advance(Mono now, bool success);
};

struct Ping {
  Txid txid{};
  std::optional<Addr> to;  // none: through the relay
  Mono sent{};
};

struct Peer {
  Key key{};
  Key pair{};
  std::vector<Addr> cands;
  std::size_t listed = 0;  // how many of `cands` the peer listed (sources learned follow)
  std::optional<Addr> direct;
  Mono directAt{};  // zero: never proven
  Mono relayAt{};
  std::map<Txid, Ping> pings;  // at most kMaxPings
  Sched viaUDP;
  Sched viaRelay;
  bool recheck = false;
  // The peer's latest list no longer names `direct`: the next direct pong
  // takes the path, whatever the rules of the nearest path say.
  bool moved = false;
  Mono answeredAt{};  // when a candidate list was last answered; zero: never
  std::string shown;
  bool renew = false;
  bool armed = false;
  Mono heardAt{};          // the latest datagram that came directly from `direct`
  Mono unansweredSince{};  // the first direct send after it; zero: none
  Mono checkAt{};          // a check of the direct path is out since; zero: none
  // The latest round trip of each candidate that answered, with its round
  // (the time its ping left: the pings of a round leave together). At most
  // 2 * kMaxCandidates; those no longer candidates go first.
  struct Sample {
    Mono round{};
    std::chrono::nanoseconds rtt{};
  };
  std::map<Addr, Sample> rtts;

  // `ticketLive`: the ticket expiry is zero or still ahead.
  bool directAlive(Mono now, bool ticketLive) const;
  bool relayAlive(Mono now) const;
  // "direct", "relay" or "".
  std::string path(Mono now, bool ticketLive) const;
  // Forgets the direct proof and makes the direct pass due at once.
  void reopen(Mono now);
  // The pings due now, direct ones first, each recorded in `pings`.
  std::vector<Ping> due(Mono now, bool ticketLive, const TxidSource& txid);
  // A candidate list (types 1 and 2) from the peer, always kept. Whether it
  // is answered now (the direct pass due at once and, for type 1, the
  // caller's reply): not within a second of the last answered list, whose
  // pass then comes once that second is over.
  bool takeCandidates(std::vector<Addr> list, Mono now);
  // A ping came directly from `source`.
  void learn(const Addr& source, Mono now, bool ticketLive);
  // A pong; `source` is none when it came through the relay.
  void pong(const std::optional<Addr>& source, Mono now, const Txid& txid);

  // Watching the direct path: a datagram sent over it, one that came from it.
  void sentDirect(Mono now);
  void heardDirect(Mono now);
  // The check ping that is due now, if any (recorded in `pings`).
  std::optional<Ping> check(Mono now, bool ticketLive, const TxidSource& txid);
  // Whether the check found nobody: then the direct path is given up.
  bool checkFailed(Mono now) const;
  // Where the peer lists `a`: its position in `cands`, or past the end.
  std::size_t rank(const Addr& a) const;

 private:
  // A new ping to `to` (none: through the relay) in `pings`, the oldest
  // going when it is full.
  Ping record(std::optional<Addr> to, Mono now, const TxidSource& txid);
  // `to` carries the path from now on.
  void take(const Addr& to, Mono now);
  // Whether `rival`, with its round trip `theirs`, takes the place of
  // `direct`, with `ours` of the same round.
  bool beats(const Addr& rival, const Sample& theirs, const Sample& ours) const;
};

}  // namespace engine
