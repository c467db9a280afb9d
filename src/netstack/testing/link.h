// Test-only: one direction of an in-memory path between two stacks' tunnel
// faces, shaped as a long, lossy path looks to TCP:
//
//   from.read --> loss --> bottleneck queue --> serialised at `rate` --> delay --> to.write
//
// - loss: each packet is lost with probability `loss`, from a generator
//   seeded with `seed`, so every run loses the same packets; with `burst`
//   above 1 the losses come in runs of that many packets (a queue that
//   overflows), at the same average;
// - the bottleneck: packets leave one after another at `rate` bits per
//   second; those waiting beyond `queueBytes` are dropped at the tail, as a
//   router's queue does (no rate: no queue, every packet leaves at once);
// - the delay: each packet arrives `delay` after it left the bottleneck.
//
// A test may also drop chosen packets itself (`dropIf`) and read what
// crossed: packets, the losses of each kind, the bytes of TCP data, how
// many data segments were retransmissions (their end not beyond the
// highest end this direction has carried), and how full the queue got.
//
// Runs on one io_context (one thread) with its timers; the stacks' lwIP
// work runs on the netstack thread as always. Buffers are reused, so the
// link allocates nothing once warm.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "base/asio.h"
#include "netstack/stack.h"
#include "wg/tun.h"

namespace netstacktest {

// Tests that judge what a flow did in the path's round trips (the rate it
// kept after a loss, what it sent while a hole was open) judge the machine
// when it runs the stacks several times slower than that: ThreadSanitizer
// does, so they skip there. The plain and ASan builds run them.
inline constexpr bool kFlowsKeepRealTime =
#ifdef __SANITIZE_THREAD__
    false;
#else
    true;
#endif

struct LinkShape {
  std::chrono::microseconds delay{0};
  double rate = 0;             // bits per second at the bottleneck; 0: none
  std::size_t queueBytes = 0;  // what waits at the bottleneck before the tail drops
  double loss = 0;             // share of packets lost at random, 0 to 1
  unsigned burst = 1;          // packets per run of losses
  std::uint64_t seed = 1;
};

struct LinkCounts {
  std::uint64_t packets = 0;        // read from the sending face
  std::uint64_t randomLosses = 0;   // dropped by `loss`
  std::uint64_t queueDrops = 0;     // dropped at the full bottleneck queue
  std::uint64_t chosenDrops = 0;    // dropped by `dropIf`
  std::uint64_t dataBytes = 0;      // TCP payload carried or dropped
  std::uint64_t dataSegments = 0;   // TCP segments with payload
  std::uint64_t retransmitted = 0;  // of these, retransmissions
  std::size_t peakQueueBytes = 0;   // the bottleneck queue at its fullest
};

class Link {
 public:
  using Clock = std::chrono::steady_clock;

  Link(asio::io_context& io, std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
       LinkShape shape);

  // Starts carrying; the link ends when `from`'s reads end.
  void start();

  // Called with each packet before loss and queue; true drops it.
  std::function<bool(std::span<const std::uint8_t>)> dropIf;

  const LinkCounts& counts() const { return counts_; }
  // Bytes waiting at the bottleneck right now.
  std::size_t queuedBytes() const;

 private:
  struct InFlight {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
  };

  asio::awaitable<void> intake();
  asio::awaitable<void> delivery();
  // Whether the packet is lost; counts it.
  bool lose(std::span<const std::uint8_t> packet);
  void countData(std::span<const std::uint8_t> packet);

  asio::io_context& io_;
  std::shared_ptr<wg::Tun> from_, to_;
  const LinkShape shape_;
  std::mt19937_64 random_;
  unsigned runLeft_ = 0;
  Clock::time_point busyUntil_{};  // when the bottleneck has sent all it holds
  bool sentAny_ = false;
  std::uint32_t highestEnd_ = 0;
  asio::steady_timer wake_;
  std::deque<InFlight> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool closed_ = false;
  LinkCounts counts_;
};

// Both directions of a path with the same shape, each with its own seed.
struct Path {
  Path(asio::io_context& io, std::shared_ptr<wg::Tun> a, std::shared_ptr<wg::Tun> b,
       LinkShape shape);
  void start();
  Link ab, ba;
};

// Stacks a (10.0.0.1) and b (10.0.0.2) joined by a path of `shape`, which
// carries from the io_context's next run on.
struct LinkedStacks {
  LinkedStacks(asio::io_context& io, LinkShape shape);
  // Closes both stacks and lets the path end (bounded).
  void close(asio::io_context& io);

  netstack::Stack a, b;
  Path path;
};

}  // namespace netstacktest
