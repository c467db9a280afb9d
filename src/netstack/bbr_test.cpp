// The model-based congestion controller (port/bbr.h) and its delivery-rate
// samples (port/delivery_rate.h) driving senders through a simulated path
// in simulated time: a bottleneck of a fixed rate with a tail-drop queue,
// a fixed delay each way, seeded random loss. Every segment is acknowledged
// on its own (as SACK would show it); a segment is lost once three sent
// after it are acknowledged, and then counts as resent.
#include "bbr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "delivery_rate.h"

namespace netstack::detail {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMss = 1000;
constexpr std::uint64_t kInitialCwnd = 10 * kMss;

struct PathShape {
  double rate = 12.5e6;  // bytes per second at the bottleneck (100 Mbit/s)
  Clock::duration oneWay = 20ms;
  std::size_t queueBytes = 500'000;  // one bandwidth-delay product
  double loss = 0;
  // The receiver's ACKs leave in batches at multiples of this (a stack that
  // takes its packets in batches); 0: each at once.
  Clock::duration ackBatch{};
};

class Simulation {
 public:
  struct Sender {
    explicit Sender(std::uint64_t seed) : bbr(kMss, kInitialCwnd, seed) {}
    Bbr bbr;
    DeliveryRate rate;
    struct Packet {
      SendState state;
      bool acked = false, lost = false;
    };
    std::deque<Packet> packets;  // by id, from firstId on
    std::uint64_t firstId = 0, inFlight = 0, highestAcked = 0;
    Clock::time_point nextSend{};
    std::uint64_t deliveredBytes = 0, lostPackets = 0;
    Clock::time_point startAt{};
  };

  Simulation(PathShape shape, int senders) : shape_(shape), random_(7) {
    for (int i = 0; i < senders; ++i) senders_.push_back(std::make_unique<Sender>(i + 1));
  }

  Sender& sender(int i) { return *senders_[std::size_t(i)]; }
  Clock::time_point now() const { return now_; }
  std::size_t queued() const {
    const double left = std::chrono::duration<double>(busyUntil_ - now_).count();
    return left > 0 ? std::size_t(left * shape_.rate) : 0;
  }

  // The path's delay changes from now on (a new route).
  void setOneWay(Clock::duration oneWay) { shape_.oneWay = oneWay; }

  // Starts sender `i` at the current time.
  void start(int i) {
    sender(i).startAt = now_;
    active_.push_back(i);
  }

  // Runs until `until`; `watch` is called after every event.
  template <class Watch>
  void run(Clock::time_point until, Watch watch) {
    while (now_ < until) {
      Clock::time_point next = until;
      if (!events_.empty()) next = std::min(next, events_.top().at);
      for (int i : active_) {
        Sender& s = sender(i);
        if (canSend(s)) next = std::min(next, std::max(s.nextSend, now_));
      }
      now_ = next;
      for (int i : active_) {
        Sender& s = sender(i);
        while (canSend(s) && s.nextSend <= now_) send(i);
      }
      while (!events_.empty() && events_.top().at <= now_) {
        Event e = events_.top();
        events_.pop();
        if (e.atReceiver) {
          auto leaves = now_;
          if (shape_.ackBatch.count() > 0) {
            const auto since = now_.time_since_epoch();
            leaves = Clock::time_point{} + (since + shape_.ackBatch - Clock::duration(1)) /
                                               shape_.ackBatch * shape_.ackBatch;
          }
          events_.push({leaves + shape_.oneWay, false, e.sender, e.id});
        } else {
          ack(e.sender, e.id);
        }
      }
      watch();
    }
  }
  void run(Clock::time_point until) {
    run(until, [] {});
  }

  // Runs `warmUp`, then `measured`: what sender `i` delivered per second in
  // the latter.
  double goodputAfter(int i, Clock::duration warmUp, Clock::duration measured) {
    run(now_ + warmUp);
    const std::uint64_t before = sender(i).deliveredBytes;
    const auto from = now_;
    run(now_ + measured);
    return goodput(i, before, from);
  }

  // Delivered bytes per second of sender `i` over [from, now).
  double goodput(int i, std::uint64_t deliveredAtFrom, Clock::time_point from) const {
    const auto& s = *senders_[std::size_t(i)];
    return double(s.deliveredBytes - deliveredAtFrom) /
           std::chrono::duration<double>(now_ - from).count();
  }

 private:
  struct Event {
    Clock::time_point at;
    bool atReceiver;
    int sender;
    std::uint64_t id;
    // Events at one moment in the order their packets were sent.
    bool operator>(const Event& o) const { return at != o.at ? at > o.at : id > o.id; }
  };

  static bool canSend(const Sender& s) { return s.inFlight + kMss <= s.bbr.cwnd(); }

  void send(int i) {
    Sender& s = sender(i);
    const std::uint64_t id = s.firstId + s.packets.size();
    s.packets.push_back({s.rate.sent(now_, s.inFlight)});
    s.inFlight += kMss;
    const double pace = s.bbr.pacingRate();
    s.nextSend = now_ + (pace > 0 ? std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(kMss / pace))
                                  : Clock::duration{});
    if (double(random_() >> 11) * 0x1.0p-53 < shape_.loss) return;
    if (queued() + kMss > shape_.queueBytes) return;  // tail drop
    busyUntil_ =
        std::max(busyUntil_, now_) + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(kMss / shape_.rate));
    events_.push({busyUntil_ + shape_.oneWay, true, i, id});
  }

  void ack(int i, std::uint64_t id) {
    Sender& s = sender(i);
    if (id < s.firstId) return;
    auto& p = s.packets[id - s.firstId];
    if (p.acked || p.lost) return;
    const std::uint64_t prior = s.inFlight;
    p.acked = true;
    s.inFlight -= kMss;
    s.deliveredBytes += kMss;
    s.rate.delivered(p.state, kMss, false, now_);
    s.highestAcked = std::max(s.highestAcked, id);
    bool lost = false;
    for (std::uint64_t k = s.firstId; k + 3 < s.highestAcked && k < s.firstId + s.packets.size();
         ++k) {
      auto& q = s.packets[k - s.firstId];
      if (q.acked || q.lost) continue;
      q.lost = true;
      s.inFlight -= kMss;
      ++s.lostPackets;
      lost = true;
    }
    while (!s.packets.empty() && (s.packets.front().acked || s.packets.front().lost)) {
      s.packets.pop_front();
      ++s.firstId;
    }
    auto sample = s.rate.sample(s.bbr.hasMinRtt() ? s.bbr.minRtt() : Clock::duration{});
    Bbr::Ack a{now_, s.rate.totalDelivered(),    kMss, s.inFlight, prior,
               lost, sample ? &*sample : nullptr};
    s.bbr.onAck(a);
  }

  PathShape shape_;
  std::mt19937_64 random_;
  std::vector<std::unique_ptr<Sender>> senders_;
  std::vector<int> active_;
  std::priority_queue<Event, std::vector<Event>, std::greater<>> events_;
  Clock::time_point now_{}, busyUntil_{};
};

constexpr auto kRtt = 40ms;

// Startup finds the bottleneck's rate within a few round trips, Drain
// empties the queue Startup built, and the flow then keeps the path full
// with little queue.
TEST(Bbr, ConvergesToTheBottleneckRateAndDrainsTheQueue) {
  const PathShape shape;
  Simulation sim(shape, 1);
  sim.start(0);
  auto& s = sim.sender(0);
  Clock::time_point converged{}, startupEnded{}, drained{};
  std::size_t peakQueue = 0;
  sim.run(Clock::time_point{} + 2s, [&] {
    const double bw = s.bbr.bandwidth();
    if (converged == Clock::time_point{} && bw > 0.9 * shape.rate && bw < 1.1 * shape.rate) {
      converged = sim.now();
    }
    peakQueue = std::max(peakQueue, sim.queued());
    if (startupEnded == Clock::time_point{} && s.bbr.state() != Bbr::State::startup) {
      startupEnded = sim.now();
    }
    if (startupEnded != Clock::time_point{} && drained == Clock::time_point{} &&
        sim.queued() < shape.queueBytes / 10) {
      drained = sim.now();
    }
  });
  ASSERT_NE(converged, Clock::time_point{}) << "the estimate never reached the bottleneck's rate";
  EXPECT_LT(converged - Clock::time_point{}, 12 * kRtt);
  ASSERT_NE(startupEnded, Clock::time_point{}) << "Startup never ended";
  EXPECT_LT(startupEnded - Clock::time_point{}, 20 * kRtt);
  EXPECT_GT(peakQueue, shape.queueBytes / 4) << "Startup should have built a queue";
  ASSERT_NE(drained, Clock::time_point{}) << "the queue never drained";
  EXPECT_LT(drained - startupEnded, 4 * kRtt) << "the queue Startup built stayed";
  EXPECT_EQ(s.bbr.state(), Bbr::State::probeBw);

  // In ProbeBw the queue comes and goes with the gain cycle, averaging well
  // under a quarter of the bandwidth-delay product, and the path is full.
  double queueSum = 0;
  int samples = 0;
  const std::uint64_t deliveredBefore = s.deliveredBytes;
  const auto from = sim.now();
  sim.run(from + 50 * kRtt, [&] {
    queueSum += double(sim.queued());
    ++samples;
  });
  EXPECT_LT(queueSum / samples, 0.25 * double(shape.queueBytes));
  EXPECT_GT(sim.goodput(0, deliveredBefore, from), 0.9 * shape.rate);
  EXPECT_NEAR(s.bbr.bandwidth(), shape.rate, 0.05 * shape.rate);
}

// Random loss lowers no delivery rate: the flow keeps nearly the whole
// bottleneck at 1 and 2 % where a sender that halves on loss keeps a few
// percent of it.
TEST(Bbr, RandomLossCostsRetransmissionsNotRate) {
  for (double loss : {0.001, 0.01, 0.02}) {
    SCOPED_TRACE(loss);
    PathShape shape;
    shape.loss = loss;
    Simulation sim(shape, 1);
    sim.start(0);
    EXPECT_GT(sim.goodputAfter(0, 1s, 3s), 0.85 * shape.rate);
    EXPECT_GT(sim.sender(0).lostPackets, 0u);
  }
}

// A short fast path whose receiver acknowledges in batches of half a
// millisecond, as two stacks on one machine do: the product of rate and
// least round trip is a few dozen segments, and a window of only twice that
// would leave the path idle between batches. The window keeps room for
// three quanta of what the sender sends at once.
TEST(Bbr, KeepsAShortPathWithBatchedAcksFull) {
  PathShape shape;
  shape.rate = 500e6;  // 4 Gbit/s
  shape.oneWay = 50us;
  shape.queueBytes = 2'000'000;
  shape.ackBatch = 500us;
  Simulation sim(shape, 1);
  sim.start(0);
  EXPECT_GT(sim.goodputAfter(0, 200ms, 300ms), 0.8 * shape.rate);
}

// The route changes to a longer one: no round trip shows the old minimum
// again, so ten seconds after it was last seen the window drops to four
// segments for at least 200 ms, the queue empties, the new minimum shows,
// and the flow comes back to the bottleneck's rate.
TEST(Bbr, ProbesTheRoundTripAgainAfterTenSeconds) {
  const PathShape shape;
  Simulation sim(shape, 1);
  sim.start(0);
  auto& s = sim.sender(0);
  sim.run(Clock::time_point{} + 1s);
  EXPECT_NEAR(std::chrono::duration<double>(s.bbr.minRtt()).count(), 0.040, 0.002);
  sim.setOneWay(30ms);
  Clock::time_point entered{}, left{};
  std::size_t queueInProbe = shape.queueBytes;
  sim.run(Clock::time_point{} + 13s, [&] {
    const bool probing = s.bbr.state() == Bbr::State::probeRtt;
    if (probing && entered == Clock::time_point{}) entered = sim.now();
    if (probing) {
      EXPECT_LE(s.bbr.cwnd(), 4 * kMss);
      queueInProbe = std::min(queueInProbe, sim.queued());
    }
    if (!probing && entered != Clock::time_point{} && left == Clock::time_point{}) left = sim.now();
  });
  ASSERT_NE(entered, Clock::time_point{}) << "no ProbeRtt in 12 s";
  ASSERT_NE(left, Clock::time_point{});
  EXPECT_GT(entered - Clock::time_point{}, 10s);
  EXPECT_GE(left - entered, 200ms);
  EXPECT_EQ(queueInProbe, 0u);
  EXPECT_NEAR(std::chrono::duration<double>(s.bbr.minRtt()).count(), 0.060, 0.002);
  const std::uint64_t deliveredBefore = s.deliveredBytes;
  const auto from = sim.now();
  sim.run(from + 1s);
  EXPECT_GT(sim.goodput(0, deliveredBefore, from), 0.85 * shape.rate);
}

// Two flows through one lossy bottleneck, the second starting a second
// after the first: each ends with a share within a factor of 1.5 of the
// other's.
TEST(Bbr, TwoFlowsShareALossyBottleneck) {
  PathShape shape;
  shape.loss = 0.005;
  Simulation sim(shape, 2);
  sim.start(0);
  sim.run(Clock::time_point{} + 1s);
  sim.start(1);
  sim.run(sim.now() + 5s);
  const std::uint64_t a0 = sim.sender(0).deliveredBytes, b0 = sim.sender(1).deliveredBytes;
  const auto from = sim.now();
  sim.run(from + 10s);
  const double a = sim.goodput(0, a0, from), b = sim.goodput(1, b0, from);
  EXPECT_LT(std::max(a, b) / std::min(a, b), 1.5) << a << " against " << b;
  EXPECT_GT(a + b, 0.85 * shape.rate);
}

}  // namespace
}  // namespace netstack::detail
