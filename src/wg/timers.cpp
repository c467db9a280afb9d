/*
 * Each deadline is an optional time point, empty while disarmed, and nothing here sends a packet.
 * Event methods arm or clear deadlines, and due() turns the expired ones into flags for the caller
 * to act on. Acting feeds back in: a sent initiation must be reported through initiationSent() to
 * arm the next retransmit, and that report also counts as authenticated traffic.
 */
#include "wg/timers.h"

namespace wg {
namespace {

// Disarms the deadline as it reports it, so one expiry gives one action. A time equal to the
// deadline counts as expired.
bool fired(std::optional<TimePoint>& t, TimePoint now) {
  if (!t || now < *t) return false;
  t.reset();
  return true;
}

}  // namespace

void Timers::setPersistentKeepalive(Duration interval) {
  persistentInterval_ = interval;
  if (interval == Duration::zero()) persistent_.reset();
}

bool Timers::mayInitiate(TimePoint now) const {
  return !lastInitiation_ || now - *lastInitiation_ >= kRekeyTimeout;
}

void Timers::initiationSent(TimePoint now, bool isRetry, Duration jitter) {
  // due() has already counted a retry before it is reported here, so only a fresh initiation
  // resets the count.
  if (!isRetry) retries_ = 0;
  lastInitiation_ = now;
  retransmit_ = now + kRekeyTimeout + jitter;
  anyAuthenticatedSent(now);
}

void Timers::handshakeComplete() {
  retransmit_.reset();
  retries_ = 0;
}

void Timers::sessionDerived(TimePoint now) { zeroKeys_ = now + 3 * kRejectAfterTime; }

void Timers::dataSent(TimePoint now, Duration jitter) {
  if (!newHandshake_) newHandshake_ = now + kKeepaliveTimeout + kRekeyTimeout + jitter;
}

void Timers::dataReceived(TimePoint now) {
  if (!keepalive_) {
    keepalive_ = now + kKeepaliveTimeout;
  } else {
    needAnotherKeepalive_ = true;
  }
}

void Timers::anyAuthenticatedSent(TimePoint now) {
  keepalive_.reset();
  traversal(now);
}

void Timers::anyAuthenticatedReceived(TimePoint now) {
  newHandshake_.reset();
  traversal(now);
}

void Timers::traversal(TimePoint now) {
  if (persistentInterval_ > Duration::zero()) persistent_ = now + persistentInterval_;
}

// lastInitiation_ and the persistent interval survive, so mayInitiate() still holds back an
// initiation that follows a stop too closely.
void Timers::stop() {
  retransmit_.reset();
  keepalive_.reset();
  newHandshake_.reset();
  zeroKeys_.reset();
  persistent_.reset();
  needAnotherKeepalive_ = false;
  retries_ = 0;
}

TimerActions Timers::due(TimePoint now) {
  TimerActions a;
  if (fired(retransmit_, now)) {
    if (retries_ >= kMaxTimerHandshakes) {
      a.giveUp = true;
      keepalive_.reset();
      if (!zeroKeys_) zeroKeys_ = now + 3 * kRejectAfterTime;
    } else {
      ++retries_;
      a.sendInitiation = true;
      a.isRetry = true;
    }
  }
  if (fired(keepalive_, now)) {
    a.sendKeepalive = true;
    if (needAnotherKeepalive_) {
      needAnotherKeepalive_ = false;
      keepalive_ = now + kKeepaliveTimeout;
    }
  }
  if (fired(newHandshake_, now)) a.sendInitiation = true;
  if (fired(persistent_, now) && persistentInterval_ > Duration::zero()) a.sendKeepalive = true;
  if (fired(zeroKeys_, now)) a.zeroKeys = true;
  return a;
}

}  // namespace wg
