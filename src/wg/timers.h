// The five timers of a peer, as a pure state machine over the current time.
//
//   retransmit    armed when an initiation is sent; resends it (as a retry)
//                 after kRekeyTimeout plus jitter, up to kMaxTimerHandshakes
//                 times, then gives up and drops the staged packets.
//   keepalive     armed when data arrives; sends a keepalive after
//                 kKeepaliveTimeout unless something else was sent first.
//   newHandshake  armed when data is sent; starts a handshake after
//                 kKeepaliveTimeout + kRekeyTimeout unless anything arrived.
//   zeroKeys      armed when a session is derived (and on giving up); erases
//                 every key after 3 x kRejectAfterTime.
//   persistent    re-armed by every authenticated packet sent or received when
//                 a persistent keepalive interval is set; sends a keepalive.
//
// The device reports events and calls due() from its timer task; tests step
// the time directly.
#pragma once

#include <optional>

#include "wg/constants.h"

namespace wg {

struct TimerActions {
  bool sendInitiation = false;
  bool isRetry = false;
  bool sendKeepalive = false;
  bool giveUp = false;  // drop the staged packets
  bool zeroKeys = false;
};

class Timers {
 public:
  void setPersistentKeepalive(Duration interval);

  // An initiation may be sent at most once per kRekeyTimeout.
  bool mayInitiate(TimePoint now) const;

  void initiationSent(TimePoint now, bool isRetry, Duration jitter);
  void handshakeComplete();
  void sessionDerived(TimePoint now);
  void dataSent(TimePoint now, Duration jitter);
  void dataReceived(TimePoint now);
  void anyAuthenticatedSent(TimePoint now);
  void anyAuthenticatedReceived(TimePoint now);
  // The peer was removed or its keys are gone: nothing is armed any more.
  void stop();

  // Runs every timer whose time has come.
  TimerActions due(TimePoint now);

  int retries() const { return retries_; }
  bool retransmitArmed() const { return retransmit_.has_value(); }

 private:
  void traversal(TimePoint now);

  std::optional<TimePoint> retransmit_, keepalive_, newHandshake_, zeroKeys_, persistent_;
  std::optional<TimePoint> lastInitiation_;
  bool needAnotherKeepalive_ = false;
  int retries_ = 0;
  Duration persistentInterval_{};
};

}  // namespace wg
