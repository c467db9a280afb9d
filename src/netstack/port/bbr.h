// A model-based congestion controller after BBR (the IETF draft "BBR
// Congestion Control", Cardwell, Cheng, Hassas Yeganeh, Swett, Jacobson):
// the sender estimates the bottleneck's rate (the largest delivery rate of
// the last ten round trips) and the path's round trip without a queue (the
// least of the last ten seconds), paces at the rate and keeps at most a
// small multiple of their product in flight.
//
//   Startup   rate and window at 2/ln 2 of the estimate, doubling what is
//             delivered each round trip, until three round trips bring less
//             than a quarter more;
//   Drain     rate at the inverse gain, until what is in flight is down to
//             the estimated bandwidth-delay product: the queue Startup made
//             is gone;
//   ProbeBw   a cycle of eight phases of a round trip each: 5/4 of the rate
//             (more bandwidth?), 3/4 (drain what that queued), six at 1;
//             the window twice the product;
//   ProbeRtt  when the least round trip is ten seconds old: at most four
//             segments in flight for 200 ms and a round trip, so that the
//             queue empties and the round trip shows again.
//
// Loss is no signal here: a random loss does not lower the delivery rate,
// so it costs one retransmission and nothing of the rate. Repairing it (with
// the window the loss recovery allows meanwhile) is the TCP code's.
//
// Pure: time is passed in; one object per connection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "delivery_rate.h"

namespace netstack::detail {

class Bbr {
 public:
  enum class State { startup, drain, probeBw, probeRtt };

  // `seed` picks where in the gain cycle ProbeBw begins.
  Bbr(std::uint32_t mss, std::uint64_t initialCwnd, std::uint64_t seed);

  struct Ack {
    Clock::time_point now;
    std::uint64_t delivered = 0;      // bytes delivered by the connection so far
    std::uint64_t acked = 0;          // of these, by this ACK
    std::uint64_t inFlight = 0;       // after this ACK
    std::uint64_t priorInFlight = 0;  // before it
    bool lost = false;                // it showed a loss
    const RateSample* sample = nullptr;
  };
  void onAck(const Ack& ack);
  // A retransmission timeout: the window starts again from four segments.
  void onTimeout();

  double pacingRate() const { return pacingRate_; }  // bytes per second
  std::uint64_t cwnd() const { return cwnd_; }
  double bandwidth() const { return bw_; }  // bytes per second; 0 before a sample
  Clock::duration minRtt() const { return minRtt_; }
  State state() const { return state_; }
  // A round trip without a queue has been measured.
  bool hasMinRtt() const { return minRtt_ != Clock::duration::max(); }

 private:
  std::uint64_t sendQuantum() const;
  std::uint64_t inflight(double gain) const;
  void updateBandwidth(const Ack& ack);
  void checkCyclePhase(const Ack& ack);
  void checkFullPipe(const Ack& ack);
  void checkDrain(const Ack& ack);
  void updateMinRtt(const Ack& ack);
  void checkProbeRtt(const Ack& ack);
  void enterProbeBw(Clock::time_point now);
  void advanceCyclePhase(Clock::time_point now);
  void setPacingRate();
  void setCwnd(const Ack& ack);

  const std::uint32_t mss_;
  const std::uint64_t initialCwnd_;
  std::uint64_t random_;

  State state_ = State::startup;
  double pacingGain_, cwndGain_;
  double pacingRate_ = 0;
  std::uint64_t cwnd_;

  // The bandwidth filter: the largest sample of each of the last rounds.
  static constexpr int kBwRounds = 10;
  struct RoundMax {
    std::uint64_t round = 0;
    double rate = 0;
  };
  std::array<RoundMax, kBwRounds> bwRounds_{};
  double bw_ = 0;

  std::uint64_t round_ = 0, nextRoundDelivered_ = 0;
  bool roundStart_ = false;

  Clock::duration minRtt_ = Clock::duration::max();
  Clock::time_point minRttAt_{};
  bool minRttExpired_ = false;

  bool filledPipe_ = false;
  double fullBw_ = 0;
  int fullBwCount_ = 0;

  int cycleIndex_ = 0;
  Clock::time_point cycleAt_{};

  Clock::time_point probeRttDone_{};
  bool probeRttTimed_ = false, probeRttRoundDone_ = false;
  std::uint64_t priorCwnd_ = 0;
};

}  // namespace netstack::detail
