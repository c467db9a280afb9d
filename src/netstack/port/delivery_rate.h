// Delivery-rate samples: how fast the path delivered data, measured per ACK
// from what each segment found when it was sent (the IETF draft "Delivery
// Rate Estimation", Cheng, Cardwell, Yeganeh and Jacobson).
//
// Each segment sent takes a snapshot: the bytes delivered so far, when the
// latest of them was delivered, and when the segment that was sent then was
// sent. When an ACK delivers segments, the one among them sent last gives
// the sample: the bytes delivered since its snapshot, over the longer of the
// time it took to send them and the time it took to have them acknowledged
// (so neither an ACK that comes compressed nor a burst of sending inflates
// the rate). A sample taken while the sender had less to send than the
// window allowed is marked application-limited: it shows what the sender
// offered, not what the path carries.
//
// Pure: time is passed in; one object per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace netstack::detail {

using Clock = std::chrono::steady_clock;

// What a segment found when it was sent.
struct SendState {
  std::uint64_t delivered = 0;
  Clock::time_point deliveredAt, firstSentAt, sentAt;
  bool appLimited = false;
};

struct RateSample {
  double rate = 0;                   // bytes per second; 0: no rate over so short an interval
  Clock::duration interval{};        // what the rate is over
  std::uint64_t delivered = 0;       // bytes delivered in the interval
  std::uint64_t priorDelivered = 0;  // delivered when the sample's segment left
  bool appLimited = false;
  Clock::duration rtt{};  // of that segment; 0 when it was resent
};

class DeliveryRate {
 public:
  // A segment leaves while `inFlight` bytes are already out.
  SendState sent(Clock::time_point now, std::uint64_t inFlight);
  // A segment of `bytes`, sent with `state`, is delivered for the first
  // time; `resent`: sent more than once, so its round trip is unknown.
  void delivered(const SendState& state, std::uint32_t bytes, bool resent, Clock::time_point now);
  // The sample of the deliveries since the last call, if any; with a rate
  // only over at least `minInterval` (shorter ones come of compressed ACKs).
  std::optional<RateSample> sample(Clock::duration minInterval);
  // The sender has nothing more to send while `inFlight` bytes are out and
  // the window would allow more: samples until those are delivered are
  // application-limited.
  void appLimited(std::uint64_t inFlight);

  std::uint64_t totalDelivered() const { return delivered_; }

 private:
  std::uint64_t delivered_ = 0;
  Clock::time_point deliveredAt_{}, firstSentAt_{};
  std::uint64_t appLimitedUntil_ = 0;  // 0: not application-limited
  // The segment sent last among those delivered since the last sample.
  bool pending_ = false;
  SendState newest_;
  Clock::duration newestRtt_{};
};

}  // namespace netstack::detail
