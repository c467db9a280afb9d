#include "bbr.h"

#include <algorithm>
#include <cmath>

namespace netstack::detail {

namespace {

using namespace std::chrono_literals;

constexpr double kHighGain = 2.885;  // 2 / ln 2: doubles delivery each round trip
constexpr double kDrainGain = 1 / kHighGain;
constexpr double kProbeBwCwndGain = 2;
constexpr std::array<double, 8> kGainCycle = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
constexpr auto kMinRttWindow = 10s;
constexpr auto kProbeRttTime = 200ms;
constexpr std::uint64_t kMinPipeSegments = 4;
// Startup ends once three round trips each brought less than this growth.
constexpr double kFullBwGrowth = 1.25;
constexpr int kFullBwRounds = 3;
// Paced a little below the estimate, so that a queue does not build at it.
constexpr double kPacingMargin = 0.99;

}  // namespace

Bbr::Bbr(std::uint32_t mss, std::uint64_t initialCwnd, std::uint64_t seed)
    : mss_(mss),
      initialCwnd_(initialCwnd),
      random_(seed | 1),
      pacingGain_(kHighGain),
      cwndGain_(kHighGain),
      cwnd_(initialCwnd) {}

// What the sender sends at once: one or two segments at low rates, a
// millisecond of the rate at high ones, at most 64 KiB.
std::uint64_t Bbr::sendQuantum() const {
  if (pacingRate_ < 1.2e6 / 8) return mss_;
  if (pacingRate_ < 24e6 / 8) return 2 * std::uint64_t(mss_);
  return std::min<std::uint64_t>(std::uint64_t(pacingRate_ * 0.001), 64 * 1024);
}

std::uint64_t Bbr::inflight(double gain) const {
  if (!hasMinRtt() || bw_ <= 0) return initialCwnd_;
  const double bdp = bw_ * std::chrono::duration<double>(minRtt_).count();
  // Room for the quanta the pacer, the stack's batches and the peer's
  // delayed ACKs hold back: on a path of a few tens of microseconds the
  // product alone is a handful of segments.
  return std::uint64_t(gain * bdp) + 3 * sendQuantum();
}

void Bbr::updateBandwidth(const Ack& ack) {
  const RateSample* s = ack.sample;
  roundStart_ = false;
  if (s == nullptr) return;
  if (s->priorDelivered >= nextRoundDelivered_) {
    nextRoundDelivered_ = ack.delivered;
    ++round_;
    roundStart_ = true;
  }
  // An application-limited sample only counts when it shows more.
  if (s->rate <= 0 || (s->appLimited && s->rate < bw_)) return;
  RoundMax& slot = bwRounds_[round_ % kBwRounds];
  if (slot.round != round_) slot = {round_, 0};
  slot.rate = std::max(slot.rate, s->rate);
  bw_ = 0;
  for (const RoundMax& r : bwRounds_) {
    if (r.round + kBwRounds > round_) bw_ = std::max(bw_, r.rate);
  }
}

void Bbr::advanceCyclePhase(Clock::time_point now) {
  cycleAt_ = now;
  cycleIndex_ = (cycleIndex_ + 1) % int(kGainCycle.size());
  pacingGain_ = kGainCycle[std::size_t(cycleIndex_)];
}

void Bbr::checkCyclePhase(const Ack& ack) {
  if (state_ != State::probeBw) return;
  const bool fullLength = ack.now - cycleAt_ > minRtt_;
  bool next;
  if (pacingGain_ > 1) {
    next = fullLength && (ack.lost || ack.priorInFlight >= inflight(pacingGain_));
  } else if (pacingGain_ < 1) {
    next = fullLength || ack.priorInFlight <= inflight(1);
  } else {
    next = fullLength;
  }
  if (next) advanceCyclePhase(ack.now);
}

void Bbr::checkFullPipe(const Ack& ack) {
  if (filledPipe_ || !roundStart_ || ack.sample == nullptr || ack.sample->appLimited) return;
  if (bw_ >= fullBw_ * kFullBwGrowth) {
    fullBw_ = bw_;
    fullBwCount_ = 0;
    return;
  }
  if (++fullBwCount_ >= kFullBwRounds) filledPipe_ = true;
}

void Bbr::enterProbeBw(Clock::time_point now) {
  state_ = State::probeBw;
  cwndGain_ = kProbeBwCwndGain;
  // Start anywhere in the cycle but the draining phase, so that flows that
  // start together do not probe together.
  random_ = random_ * 6364136223846793005ull + 1442695040888963407ull;
  cycleIndex_ = int(kGainCycle.size()) - 1 - int((random_ >> 33) % (kGainCycle.size() - 1));
  advanceCyclePhase(now);
}

void Bbr::checkDrain(const Ack& ack) {
  if (state_ == State::startup && filledPipe_) {
    state_ = State::drain;
    pacingGain_ = kDrainGain;
    cwndGain_ = kHighGain;
  }
  if (state_ == State::drain && ack.inFlight <= inflight(1)) enterProbeBw(ack.now);
}

void Bbr::updateMinRtt(const Ack& ack) {
  minRttExpired_ = hasMinRtt() && ack.now > minRttAt_ + kMinRttWindow;
  if (ack.sample == nullptr || ack.sample->rtt.count() <= 0) return;
  if (ack.sample->rtt <= minRtt_ || minRttExpired_) {
    minRtt_ = ack.sample->rtt;
    minRttAt_ = ack.now;
  }
}

void Bbr::checkProbeRtt(const Ack& ack) {
  if (state_ != State::probeRtt && minRttExpired_) {
    state_ = State::probeRtt;
    pacingGain_ = cwndGain_ = 1;
    priorCwnd_ = std::max(priorCwnd_, cwnd_);
    probeRttTimed_ = false;
  }
  if (state_ != State::probeRtt) return;
  if (!probeRttTimed_ && ack.inFlight <= kMinPipeSegments * mss_) {
    probeRttDone_ = ack.now + kProbeRttTime;
    probeRttTimed_ = true;
    probeRttRoundDone_ = false;
    nextRoundDelivered_ = ack.delivered;
  } else if (probeRttTimed_) {
    if (roundStart_) probeRttRoundDone_ = true;
    if (probeRttRoundDone_ && ack.now > probeRttDone_) {
      minRttAt_ = ack.now;
      cwnd_ = std::max(cwnd_, priorCwnd_);
      priorCwnd_ = 0;
      if (filledPipe_) {
        enterProbeBw(ack.now);
      } else {
        state_ = State::startup;
        pacingGain_ = cwndGain_ = kHighGain;
      }
    }
  }
}

void Bbr::setPacingRate() {
  if (bw_ <= 0) return;
  const double rate = pacingGain_ * bw_ * kPacingMargin;
  // Startup never paces slower than it has: its estimate still grows.
  if (filledPipe_ || rate > pacingRate_) pacingRate_ = rate;
}

void Bbr::setCwnd(const Ack& ack) {
  const std::uint64_t target = inflight(cwndGain_);
  if (filledPipe_) {
    cwnd_ = std::min(cwnd_ + ack.acked, target);
  } else if (cwnd_ < target || ack.delivered < initialCwnd_) {
    cwnd_ += ack.acked;
  }
  cwnd_ = std::max<std::uint64_t>(cwnd_, kMinPipeSegments * mss_);
  if (state_ == State::probeRtt) cwnd_ = std::min<std::uint64_t>(cwnd_, kMinPipeSegments * mss_);
}

void Bbr::onAck(const Ack& ack) {
  updateBandwidth(ack);
  checkCyclePhase(ack);
  checkFullPipe(ack);
  checkDrain(ack);
  updateMinRtt(ack);
  checkProbeRtt(ack);
  if (pacingRate_ <= 0 && hasMinRtt()) {
    pacingRate_ = kHighGain * double(initialCwnd_) / std::chrono::duration<double>(minRtt_).count();
  }
  setPacingRate();
  setCwnd(ack);
}

void Bbr::onTimeout() { cwnd_ = kMinPipeSegments * mss_; }

}  // namespace netstack::detail
