#include "delivery_rate.h"

#include <algorithm>

namespace netstack::detail {

SendState DeliveryRate::sent(Clock::time_point now, std::uint64_t inFlight) {
  // The first segment of a flight starts the clocks afresh.
  if (inFlight == 0) firstSentAt_ = deliveredAt_ = now;
  return {delivered_, deliveredAt_, firstSentAt_, now, appLimitedUntil_ != 0};
}

void DeliveryRate::delivered(const SendState& state, std::uint32_t bytes, bool resent,
                             Clock::time_point now) {
  delivered_ += bytes;
  deliveredAt_ = now;
  if (!pending_ || state.delivered >= newest_.delivered) {
    pending_ = true;
    newest_ = state;
    newestRtt_ = resent ? Clock::duration{} : now - state.sentAt;
    // The next samples' send intervals start where this one's segment left.
    firstSentAt_ = state.sentAt;
  }
}

std::optional<RateSample> DeliveryRate::sample(Clock::duration minInterval) {
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  if (!pending_) return std::nullopt;
  pending_ = false;
  RateSample s;
  s.priorDelivered = newest_.delivered;
  s.delivered = delivered_ - newest_.delivered;
  s.appLimited = newest_.appLimited;
  s.rtt = newestRtt_;
  const auto sendElapsed = newest_.sentAt - newest_.firstSentAt;
  const auto ackElapsed = deliveredAt_ - newest_.deliveredAt;
  s.interval = std::max(sendElapsed, ackElapsed);
  if (s.interval >= minInterval && s.interval.count() > 0) {
    s.rate = double(s.delivered) / std::chrono::duration<double>(s.interval).count();
  }
  return s;
}

void DeliveryRate::appLimited(std::uint64_t inFlight) {
  appLimitedUntil_ = std::max<std::uint64_t>(delivered_ + inFlight, 1);
}

}  // namespace netstack::detail
