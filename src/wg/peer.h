// A peer of the device and the transport keypairs of its sessions.
//
// A peer holds up to three keypairs: `current` (used for sending), `previous`
// (still accepted on receive after a rekey) and `next` (a responder's fresh
// session, used once the initiator's first packet on it confirms it). Every
// field except the keypairs' immutable keys and send counters is guarded by
// the device's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "wg/cookie.h"
#include "wg/noise.h"
#include "wg/replay.h"
#include "wg/timers.h"
#include "wg/uapi.h"

namespace wg {

struct Keypair {
  SessionKeys keys;
  TimePoint created{};
  std::atomic<std::uint64_t> sendCounter{0};
  ReplayWindow replay;  // device lock

  ~Keypair() { wipe(keys); }
  bool expired(TimePoint now) const { return now - created >= kRejectAfterTime; }
};
using KeypairPtr = std::shared_ptr<Keypair>;

struct Peer {
  PeerConfig config;
  PeerStatic statics;
  CookieGenerator cookies;
  Handshake handshake;
  Timers timers;
  KeypairPtr previous, current, next;
  std::deque<std::vector<std::uint8_t>> staged;  // plaintext packets waiting for a session
  Timestamp lastTimestamp{};
  std::optional<TimePoint> lastInitiationConsumed;
  std::optional<std::chrono::system_clock::time_point> lastHandshake;
  bool sentLastMinuteHandshake = false;
  bool removed = false;
  std::uint64_t rxBytes = 0;
  std::uint64_t txBytes = 0;

  ~Peer() {
    wipe(statics);
    wipe(config.presharedKey);
    handshake.clear();
  }
};
using PeerPtr = std::shared_ptr<Peer>;

}  // namespace wg
